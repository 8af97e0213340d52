// The mouse pointer, drawn into captured pictures the way the user sees it on screen.
//
// X keeps the pointer out of the framebuffer, so a read of the screen or of a window never shows
// it. XFixes hands out the current pointer image (premultiplied ARGB) with its hot spot, and
// `draw_cursor` blends it over the picture at the pointer's place.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tovimar {

struct CursorPicture {
    int pointer_x = 0;  // the pointer's position on the root window
    int pointer_y = 0;
    int left = 0;  // top-left corner of the image on the root window (pointer minus hot spot)
    int top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> argb;  // premultiplied, row after row
    unsigned long serial = 0;         // changes whenever the pointer's shape changes
};

// The current pointer; nothing when XFixes cannot tell.
std::optional<CursorPicture> read_cursor(Display* display);

// Blends `cursor` over BGRA pixels whose top-left corner sits at (origin_x, origin_y) on the
// root window; the parts outside the picture are left out.
void draw_cursor(std::uint8_t* pixels, std::uint32_t row_pitch, std::uint32_t width,
                 std::uint32_t height, const CursorPicture& cursor, int origin_x, int origin_y);

}  // namespace tovimar
