// Tells whether a freshly read picture really differs from the last one delivered.
//
// X reports which area was drawn to, not whether its pixels changed: a program that repaints the
// same content, or a blinking caret's area drawn twice, is damage without a change. The capture
// keeps a copy of what it delivered and compares only the damaged area, so an unchanged screen
// gives no new picture and the cast engine's repeats (and its "still" state) keep working.
#pragma once

#include <cstdint>
#include <vector>

namespace tovimar {

struct PixelArea {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool empty() const { return width == 0 || height == 0; }
};

// The part of a damaged rectangle (in any signed coordinates relative to the picture) that lies
// inside a picture of width × height.
PixelArea clip_area(long x, long y, long width, long height, std::uint32_t picture_width,
                    std::uint32_t picture_height);

// The smallest area that holds both `a` and `b` (an empty one counts for nothing).
PixelArea bounding_area(PixelArea a, PixelArea b);

class RetainedPicture {
  public:
    // True when a picture of the kept size and `area` equal to the kept copy there.
    bool unchanged(const std::uint8_t* pixels, std::uint32_t row_pitch, std::uint32_t width,
                   std::uint32_t height, PixelArea area) const;

    // Copies `area` of the picture into the kept copy; all of it when the size differs.
    void keep(const std::uint8_t* pixels, std::uint32_t row_pitch, std::uint32_t width,
              std::uint32_t height, PixelArea area);

    void forget() { width_ = height_ = 0; }

  private:
    std::vector<std::uint8_t> copy_;  // tightly packed rows of width_ × 4 bytes
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace tovimar
