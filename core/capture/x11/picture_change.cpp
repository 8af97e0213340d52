/*
 * Decides whether the damaged part of a new BGRA picture differs from a packed copy of the last
 * kept one, and refreshes that copy. clip_area trims each damaged rectangle to the picture and
 * bounding_area merges rectangles. RetainedPicture compares or copies only the clipped rows, at
 * four bytes a pixel, reading the caller's rows by their own pitch.
 */
#include "core/capture/x11/picture_change.hpp"

#include <algorithm>
#include <cstring>

namespace tovimar {

// An empty side is skipped so that a zero-sized area at (0,0) does not pull the result to the
// origin; e.g. {10,10,5,5} and {20,0,5,5} give left 10, top 0, right 25, bottom 15, so
// {10,0,15,15}.
PixelArea bounding_area(PixelArea a, PixelArea b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    const std::uint32_t left = std::min(a.x, b.x);
    const std::uint32_t top = std::min(a.y, b.y);
    const std::uint32_t right = std::max(a.x + a.width, b.x + b.width);
    const std::uint32_t bottom = std::max(a.y + a.height, b.y + b.height);
    return PixelArea{left, top, right - left, bottom - top};
}

PixelArea clip_area(long x, long y, long width, long height, std::uint32_t picture_width,
                    std::uint32_t picture_height) {
    // Works in signed long so negative origins clamp to 0: x=-5, width=10 in a 100-wide picture
    // gives left 0, right 5, width 5.
    const long left = std::max(0L, x);
    const long top = std::max(0L, y);
    const long right = std::min<long>(picture_width, x + width);
    const long bottom = std::min<long>(picture_height, y + height);
    // A rectangle wholly outside, such as x=100 in a 100-wide picture, leaves right <= left and
    // yields an empty area.
    if (right <= left || bottom <= top) {
        return {};
    }
    return PixelArea{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                     static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(bottom - top)};
}

bool RetainedPicture::unchanged(const std::uint8_t* pixels, std::uint32_t row_pitch,
                                std::uint32_t width, std::uint32_t height, PixelArea area) const {
    // A size other than the kept one counts as a change without comparing bytes, including the
    // zero size before any keep or after forget.
    if (width != width_ || height != height_) {
        return false;
    }
    const PixelArea clipped = clip_area(area.x, area.y, area.width, area.height, width, height);
    // The kept copy has no padding, so its stride is width_ × 4 while fresh rows advance by
    // row_pitch; only clipped.width × 4 bytes a row are compared, so padding never takes part.
    const std::size_t kept_pitch = static_cast<std::size_t>(width_) * 4;
    for (std::uint32_t row = clipped.y; row < clipped.y + clipped.height; ++row) {
        const std::uint8_t* fresh = pixels + row * static_cast<std::size_t>(row_pitch) +
                                    static_cast<std::size_t>(clipped.x) * 4;
        const std::uint8_t* kept =
            copy_.data() + row * kept_pitch + static_cast<std::size_t>(clipped.x) * 4;
        if (std::memcmp(fresh, kept, static_cast<std::size_t>(clipped.width) * 4) != 0) {
            return false;
        }
    }
    return true;
}

void RetainedPicture::keep(const std::uint8_t* pixels, std::uint32_t row_pitch, std::uint32_t width,
                           std::uint32_t height, PixelArea area) {
    // On a new size the copy is reallocated and all of the picture is copied, since the old bytes
    // no longer line up with any row.
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        copy_.resize(static_cast<std::size_t>(width) * height * 4);
        area = PixelArea{0, 0, width, height};
    }
    const PixelArea clipped = clip_area(area.x, area.y, area.width, area.height, width, height);
    const std::size_t kept_pitch = static_cast<std::size_t>(width_) * 4;
    for (std::uint32_t row = clipped.y; row < clipped.y + clipped.height; ++row) {
        std::memcpy(copy_.data() + row * kept_pitch + static_cast<std::size_t>(clipped.x) * 4,
                    pixels + row * static_cast<std::size_t>(row_pitch) +
                        static_cast<std::size_t>(clipped.x) * 4,
                    static_cast<std::size_t>(clipped.width) * 4);
    }
}

}  // namespace tovimar
