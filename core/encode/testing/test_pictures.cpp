/*
 * Builds deterministic NV12 frames: a mostly flat desktop with text bands and a moving dark block,
 * and a scrolling wave pattern with per-frame noise. Both lay out a w*h luma plane followed by h/2
 * rows of interleaved U,V pairs.
 */
#include "core/encode/testing/test_pictures.hpp"

#include <cstddef>

namespace tovimar::test_pictures {
namespace {

// A small deterministic generator, so every run encodes the same pictures.
std::uint32_t next_random(std::uint32_t& state) {
    // A state of 0 stays 0 through these steps, so callers must never seed with 0.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

std::vector<std::uint8_t> desktop_nv12(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t index) {
    const std::size_t w = width;
    const std::size_t h = height;
    // Filled with 128 so chroma starts neutral; 1280x720 gives 1,382,400 bytes.
    std::vector<std::uint8_t> picture(w * h * 3 / 2, 128);
    std::uint8_t* luma = picture.data();
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t value = 200;  // a light window background
            // The top twentieth is the title bar (rows 0 to 35 at 720). Below it, even 12-row
            // bands hold strokes, and the band numbered index % 40 adds index to the stroke sum,
            // so frame 44 alters rows 48 to 59.
            if (y < h / 20) {
                value = 60;  // a dark title bar
            } else if ((y / 12) % 2 == 0 && (x / 7) % 3 != 0 && x > w / 10 && x < w * 6 / 10) {
                // rows of "text": short dark strokes that change a little with the frame number
                value = ((x * 7 + y * 3 + (y / 12 == index % 40 ? index : 0)) % 5 == 0) ? 30 : 200;
            }
            luma[y * w + x] = value;
        }
    }
    // A small block (a cursor or a blinking caret) that moves each frame.
    const std::size_t bx = (index * 16) % (w > 32 ? w - 32 : 1);
    const std::size_t by = (index * 8) % (h > 32 ? h - 32 : 1);
    for (std::size_t y = by; y < by + 32 && y < h; ++y) {
        for (std::size_t x = bx; x < bx + 32 && x < w; ++x) {
            luma[y * w + x] = 16;
        }
    }
    std::uint8_t* chroma = picture.data() + w * h;
    for (std::size_t y = 0; y < h / 2; ++y) {
        for (std::size_t x = 0; x < w; x += 2) {
            // h/40 chroma rows cover the same h/20 luma rows as the title bar, tinting it.
            chroma[y * w + x] = y < h / 40 ? 150 : 128;
            chroma[y * w + x + 1] = y < h / 40 ? 110 : 128;
        }
    }
    return picture;
}

std::vector<std::uint8_t> moving_nv12(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t index) {
    const std::size_t w = width;
    const std::size_t h = height;
    std::vector<std::uint8_t> picture(w * h * 3 / 2);
    // The seed depends on the frame number, so noise differs per frame yet repeats across runs.
    std::uint32_t state = 0x9E3779B9u ^ (index * 2654435761u);
    if (state == 0) {
        state = 1;
    }
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            // Frame i shows frame 0 shifted 7 pixels left and 3 up. Wave 0 to 199 plus noise 0 to
            // 15 gives 16 to 230, within a byte.
            const std::size_t sx = x + index * 7;
            const std::size_t sy = y + index * 3;
            const std::uint32_t wave = static_cast<std::uint32_t>((sx * 3 + sy * 2) % 200);
            picture[y * w + x] = static_cast<std::uint8_t>(16 + wave + (next_random(state) & 15));
        }
    }
    std::uint8_t* chroma = picture.data() + w * h;
    for (std::size_t y = 0; y < h / 2; ++y) {
        for (std::size_t x = 0; x < w; x += 2) {
            // U follows x and V follows y, each between 64 and 191, drifting with the frame.
            chroma[y * w + x] = static_cast<std::uint8_t>(64 + (x + index * 5) % 128);
            chroma[y * w + x + 1] = static_cast<std::uint8_t>(64 + (y + index * 2) % 128);
        }
    }
    return picture;
}

}  // namespace tovimar::test_pictures
