/*
 * Reads the current pointer image from XFixes into a CursorPicture and blends such a picture into
 * a captured BGRA frame. read_cursor copies the image's pixels into 32-bit values and places the
 * image at the pointer position minus its hot spot. draw_cursor shifts that place by the frame's
 * origin on the root window, clips it to the frame, and composites each premultiplied pixel over
 * the frame's bytes.
 */
#include "core/capture/x11/x11_cursor.hpp"

#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace tovimar {

std::optional<CursorPicture> read_cursor(Display* display) {
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (image == nullptr) {
        return std::nullopt;
    }
    CursorPicture cursor;
    cursor.pointer_x = image->x;
    cursor.pointer_y = image->y;
    cursor.left = image->x - image->xhot;
    cursor.top = image->y - image->yhot;
    cursor.width = image->width;
    cursor.height = image->height;
    cursor.serial = image->cursor_serial;
    // Multiplied as size_t so that a large width times height cannot overflow 32 bits.
    const std::size_t count = static_cast<std::size_t>(image->width) * image->height;
    cursor.argb.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Xlib hands each pixel in an unsigned long; the colour is in its low 32 bits.
        cursor.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    }
    // Freed only after the copy: the pixels point into the image.
    XFree(image);
    return cursor;
}

void draw_cursor(std::uint8_t* pixels, std::uint32_t row_pitch, std::uint32_t width,
                 std::uint32_t height, const CursorPicture& cursor, int origin_x, int origin_y) {
    // Image corner relative to the frame; for example cursor.left 5 with origin_x 10 gives -5.
    const long left = static_cast<long>(cursor.left) - origin_x;
    const long top = static_cast<long>(cursor.top) - origin_y;
    // With left -5 the first five columns lie left of the frame and are skipped, so first_column
    // is 5.
    const long first_column = std::max(0L, -left);
    const long last_column = std::min<long>(cursor.width, static_cast<long>(width) - left);
    const long first_row = std::max(0L, -top);
    const long last_row = std::min<long>(cursor.height, static_cast<long>(height) - top);
    for (long row = first_row; row < last_row; ++row) {
        std::uint8_t* out = pixels + static_cast<std::size_t>(top + row) * row_pitch +
                            static_cast<std::size_t>(left + first_column) * 4;
        const std::uint32_t* in = cursor.argb.data() + row * cursor.width + first_column;
        for (long column = first_column; column < last_column; ++column, ++in, out += 4) {
            // Premultiplied source-over: out = src + dst * (255 - alpha) / 255, rounded to
            // nearest. With alpha 128 and a frame byte of 200, the kept part is (200*127+127)/255
            // = 100.
            const std::uint32_t alpha = *in >> 24;
            if (alpha == 0) {
                continue;
            }
            const std::uint32_t keep = 255 - alpha;
            // The low byte of the ARGB value is blue, which matches byte 0 of a BGRA pixel.
            out[0] = static_cast<std::uint8_t>((*in & 0xFF) + (out[0] * keep + 127) / 255);
            out[1] = static_cast<std::uint8_t>(((*in >> 8) & 0xFF) + (out[1] * keep + 127) / 255);
            out[2] = static_cast<std::uint8_t>(((*in >> 16) & 0xFF) + (out[2] * keep + 127) / 255);
            out[3] = static_cast<std::uint8_t>(alpha + (out[3] * keep + 127) / 255);
        }
    }
}

}  // namespace tovimar
