/*
 * Produces the pixels of each numbered picture for the two kinds of screen and reports which
 * rectangles changed. The constructor builds one buffer for the chosen kind: a still desktop
 * image, or a texture twice the screen's size in each direction. render then dispatches by kind. A
 * desktop picture copies the still image only on the first call, then repaints the moving area
 * with its bouncing box and the frame-code plate. A full-motion picture copies a panning,
 * screen-sized window of the texture. The first_ flag, cleared at the end of every render, is what
 * makes the first call draw and report the whole screen.
 */
#include "bench/cast_latency/screen_content.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "bench/cast_latency/frame_code.hpp"

namespace tovimar::cast_latency {

namespace {

// The desktop's moving area: about a small video window's size, in the middle of the screen.
constexpr Rectangle kMovingArea{760, 420, 480, 270};
// The box that travels across the moving area, and how far it goes per picture.
constexpr int kBoxSide = 96;
// Horizontal travel per picture. The vertical motion uses half of it (number * kBoxStep / 2), so
// the box moves on a shallower diagonal.
constexpr int kBoxStep = 6;
// The full-motion texture pans this many pixels per picture: every pixel changes each time.
constexpr int kPanX = 7;
// The offsets wrap at the screen's width and height in render_motion. For example, picture 300 on
// a 1920-wide screen starts at x = 2100 % 1920 = 180.
constexpr int kPanY = 3;

// Pixel values are 0x00RRGGBB, with the top byte left zero.
constexpr std::uint32_t kDesktopBackground = 0x1E5A6E;
constexpr std::uint32_t kWindowFace = 0xF2F2F2;
constexpr std::uint32_t kTitleBar = 0x2F4F8F;
constexpr std::uint32_t kTextInk = 0x303030;
constexpr std::uint32_t kVideoBackground = 0x101018;
constexpr std::uint32_t kBoxColour = 0xE0A020;

// Sets every pixel of area to colour, row by row, with rows stride pixels apart. Nothing is
// clipped, so area must lie inside the canvas.
void fill(std::span<std::uint32_t> pixels, int stride, Rectangle area, std::uint32_t colour) {
    for (int row = area.y; row < area.y + area.height; ++row) {
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(row) * stride + area.x, area.width,
                    colour);
    }
}

// Copies an area.width x area.height block that starts at (from_x, from_y) in from into area of
// to. It uses one memcpy per row, so the two buffers may have different strides. Neither side is
// clipped, so both rectangles must fit their buffers.
void copy_area(std::span<const std::uint32_t> from, int from_stride, int from_x, int from_y,
               std::span<std::uint32_t> to, int to_stride, Rectangle area) {
    for (int row = 0; row < area.height; ++row) {
        std::memcpy(to.data() + static_cast<std::ptrdiff_t>(area.y + row) * to_stride + area.x,
                    from.data() + static_cast<std::ptrdiff_t>(from_y + row) * from_stride + from_x,
                    static_cast<std::size_t>(area.width) * sizeof(std::uint32_t));
    }
}

// A desktop: background, a text window on the left, a wide window behind the moving area.
std::vector<std::uint32_t> make_still_desktop(int width, int height) {
    // The windows are painted over the background in array order. Where they cross (x 520..640, y
    // 340..940), the second, left-hand window lies on top.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, kDesktopBackground);
    const std::array<Rectangle, 2> windows{Rectangle{520, 300, 1240, 640},
                                           Rectangle{40, 340, 600, 680}};
    for (const auto& window : windows) {
        // Only the right and bottom edges are clipped, because the origins are fixed. On a 640x360
        // screen the wide window becomes 120x60 and the left one 600x20.
        const Rectangle clipped{window.x, window.y, std::min(window.width, width - window.x),
                                std::min(window.height, height - window.y)};
        // A window whose origin lies off the screen is skipped entirely.
        if (clipped.width <= 0 || clipped.height <= 0) {
            continue;
        }
        fill(pixels, width, clipped, kWindowFace);
        // The title bar is the top 32 rows, or the whole window if the window is shorter.
        fill(pixels, width, {clipped.x, clipped.y, clipped.width, std::min(32, clipped.height)},
             kTitleBar);
        // Lines of "text": short dark dashes of varying length.
        for (int line = 0, y = clipped.y + 56; y + 10 < clipped.y + clipped.height;
             ++line, y += 24) {
            const int length = clipped.width - 60 - (line * 97) % (clipped.width / 2);
            // Dashes are 10 pixels wide on a 14-pixel pitch. Because length is at most width - 60,
            // the last dash still ends inside the window.
            for (int x = clipped.x + 24; x < clipped.x + 24 + length; x += 14) {
                fill(pixels, width, {x, y, 10, 10}, kTextInk);
            }
        }
    }
    return pixels;
}

// A colourful, smoothly varying texture with fine detail: hard enough for an encoder, like video.
std::vector<std::uint32_t> make_texture(int width, int height) {
    // One sine period scaled to 0..255. Every index below is masked to 8 bits, so the colour bands
    // repeat smoothly every 256 steps.
    std::array<std::uint8_t, 256> wave{};
    for (int i = 0; i < 256; ++i) {
        wave[i] =
            static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(i * 2 * std::numbers::pi / 256));
    }
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // A 5-bit pattern of fine detail, XORed into red and blue, so that neighbouring pixels
            // differ in their low bits.
            const std::uint32_t grain = ((x * 7 + y * 13) ^ (x * y)) & 0x1F;
            const std::uint32_t red = wave[(x / 3 + y / 5) & 0xFF] ^ grain;
            const std::uint32_t green = wave[(x / 7 - y / 2) & 0xFF];
            // Blue's index is offset by a wave value that depends on y, which bends its bands row
            // by row.
            const std::uint32_t blue = wave[((x + y) / 4 + wave[(y / 3) & 0xFF]) & 0xFF] ^ grain;
            pixels[static_cast<std::size_t>(y) * width + x] = (red << 16) | (green << 8) | blue;
        }
    }
    return pixels;
}

void put_plate(std::uint32_t number, std::span<std::uint32_t> canvas, int stride) {
    // Only the low 16 bits of number reach the plate.
    const auto plate = frame_code_plate(static_cast<std::uint16_t>(number));
    // The plate buffer's rows are kPlateWidth pixels apart. It is copied whole to (kPlateX,
    // kPlateY), over whatever was drawn there.
    copy_area(plate, kPlateWidth, 0, 0, canvas, stride,
              {kPlateX, kPlateY, kPlateWidth, kPlateHeight});
}

}  // namespace

const char* content_name(ContentKind kind) {
    // Every kind other than Desktop is named "motion", the same word parse_content accepts for
    // FullMotion.
    return kind == ContentKind::Desktop ? "desktop" : "motion";
}

// Only the exact lowercase names match. For any other text, kind is left untouched and false is
// returned.
bool parse_content(const std::string& text, ContentKind& kind) {
    if (text == "desktop") {
        kind = ContentKind::Desktop;
        return true;
    }
    if (text == "motion") {
        kind = ContentKind::FullMotion;
        return true;
    }
    return false;
}

ScreenContent::ScreenContent(ContentKind kind, int width, int height)
    : kind_(kind), width_(width), height_(height) {
    if (kind_ == ContentKind::Desktop) {
        still_desktop_ = make_still_desktop(width_, height_);
    } else {
        // At twice the screen's size, a screen-sized window starting at any offset below width and
        // height stays inside the texture. At 1920x1080 the texture holds 3840x2160 pixels.
        texture_ = make_texture(2 * width_, 2 * height_);
    }
}

std::vector<Rectangle> ScreenContent::render(std::uint32_t number, std::span<std::uint32_t> canvas,
                                             int stride) {
    std::vector<Rectangle> changed;
    if (kind_ == ContentKind::Desktop) {
        render_desktop(number, canvas, stride, changed);
    } else {
        render_motion(number, canvas, stride);
        // Full motion reports the whole screen on every picture, since every pixel moves.
        changed.push_back({0, 0, width_, height_});
    }
    // Cleared only after the first picture is complete, so every later call reports just the
    // moving area and the plate.
    first_ = false;
    return changed;
}

void ScreenContent::render_desktop(std::uint32_t number, std::span<std::uint32_t> canvas,
                                   int stride, std::vector<Rectangle>& changed) {
    // Only the first picture copies the still background. Later pictures rely on the canvas
    // keeping it, so the same canvas must be passed on every call.
    if (first_) {
        // On the first picture only this whole-screen rectangle is reported, because it already
        // covers the area and plate drawn below.
        copy_area(still_desktop_, width_, 0, 0, canvas, stride, {0, 0, width_, height_});
        changed.push_back({0, 0, width_, height_});
    }
    // The area keeps its fixed origin. If it still runs off the screen, it is not drawn at all: on
    // a 640x360 screen, 760 + 480 exceeds 640, so only the plate appears.
    const Rectangle area{kMovingArea.x, kMovingArea.y, std::min(kMovingArea.width, width_),
                         std::min(kMovingArea.height, height_)};
    if (area.x + area.width <= width_ && area.y + area.height <= height_) {
        // The area is cleared every picture, which erases the box's previous position.
        fill(canvas, stride, area, kVideoBackground);
        // How far the box's left and top edges can move. For the full area that is 480 - 96 = 384
        // across and 270 - 96 = 174 down.
        const int travel_x = area.width - kBoxSide;
        const int travel_y = area.height - kBoxSide;
        // Back and forth, so the box never jumps.
        const auto bounce = [](std::uint32_t step, int travel) {
            // position runs from 0 to 2*travel - 1 and folds back above travel, giving a triangle
            // wave. With travel 384 and step 400, the box sits at 768 - 400 = 368.
            const int position = static_cast<int>(step % static_cast<std::uint32_t>(2 * travel));
            return position < travel ? position : 2 * travel - position;
        };
        // If the box is not smaller than the area, it is not drawn. This also keeps the modulo in
        // bounce from dividing by zero.
        if (travel_x > 0 && travel_y > 0) {
            fill(canvas, stride,
                 {area.x + bounce(number * kBoxStep, travel_x),
                  area.y + bounce(number * kBoxStep / 2, travel_y), kBoxSide, kBoxSide},
                 kBoxColour);
        }
        if (!first_) {
            changed.push_back(area);
        }
    }
    // The plate is drawn after the moving area on every picture, since its number changes every
    // time.
    put_plate(number, canvas, stride);
    if (!first_) {
        changed.push_back({kPlateX, kPlateY, kPlateWidth, kPlateHeight});
    }
}

void ScreenContent::render_motion(std::uint32_t number, std::span<std::uint32_t> canvas,
                                  int stride) {
    const int offset_x = static_cast<int>((number * kPanX) % static_cast<std::uint32_t>(width_));
    const int offset_y = static_cast<int>((number * kPanY) % static_cast<std::uint32_t>(height_));
    // Texture rows are 2 * width_ pixels apart. Because both offsets stay below the screen's size,
    // the copied window never passes the texture's edge.
    copy_area(texture_, 2 * width_, offset_x, offset_y, canvas, stride, {0, 0, width_, height_});
    put_plate(number, canvas, stride);
}

}  // namespace tovimar::cast_latency
