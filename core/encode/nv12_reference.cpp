// The plain NV12 converter: the algorithm written out pixel by pixel on one thread. It is the
// yardstick that the fast kernels are held to byte for byte, and area_average() is also what the
// fast scaler falls back to for boxes too large for its 16-bit lanes.
#include <algorithm>
#include <cstring>

#include "core/encode/nv12_formulas.hpp"
#include "core/encode/nv12_kernels.hpp"

namespace tovimar {

// Box edges come from integer division. With sw = 5 and fw = 2, pixel 0 covers columns [0, 2) and
// pixel 1 covers [2, 5). When upscaling, sw = 2 and fw = 5 give pixel 1 an empty range [0, 0),
// which the clamp widens to [0, 1).
Rgb area_average(std::span<const uint8_t> src, size_t stride, uint32_t sw, uint32_t sh, uint32_t fw,
                 uint32_t fh, uint32_t x, uint32_t y) {
    // The products are taken in 64 bits, so sw * (x + 1) cannot overflow 32-bit arithmetic for
    // large pictures.
    const uint64_t xa = uint64_t{sw} * x / fw;
    const uint64_t xb = std::clamp<uint64_t>(uint64_t{sw} * (x + uint64_t{1}) / fw, xa + 1, sw);
    const uint64_t ya = uint64_t{sh} * y / fh;
    const uint64_t yb = std::clamp<uint64_t>(uint64_t{sh} * (y + uint64_t{1}) / fh, ya + 1, sh);
    uint32_t sum_b = 0;
    uint32_t sum_g = 0;
    uint32_t sum_r = 0;
    for (uint64_t row = ya; row < yb; ++row) {
        const uint8_t* pixel = src.data() + row * stride + xa * 4;
        for (uint64_t column = xa; column < xb; ++column, pixel += 4) {
            sum_b += pixel[0];
            sum_g += pixel[1];
            sum_r += pixel[2];
        }
    }
    // n is the box's pixel count. Adding n / 2 before dividing rounds halves up: n = 6 and a sum
    // of 9 give (9 + 3) / 6 = 2. Each sum is at most 255 n, so each mean fits a byte.
    const auto n = static_cast<uint32_t>((xb - xa) * (yb - ya));
    return Rgb{static_cast<uint8_t>((sum_r + n / 2) / n), static_cast<uint8_t>((sum_g + n / 2) / n),
               static_cast<uint8_t>((sum_b + n / 2) / n)};
}

namespace nv12 {

namespace {
uint8_t clamp_to_byte(int32_t value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}
}  // namespace

Result<void, Nv12Error> reference_bgra_to_nv12(std::span<const uint8_t> src, size_t stride,
                                               uint32_t width, uint32_t height,
                                               std::span<uint8_t> out) {
    // Argument errors are returned as found, before any output byte is written.
    if (auto checked = check_convert_arguments(src.size(), stride, width, height, out.size());
        !checked) {
        return checked;
    }
    const size_t w = width;
    uint8_t* y_plane = out.data();
    // The chroma plane follows the w * height luma bytes. It holds height / 2 rows of w bytes,
    // with U and V interleaved.
    uint8_t* uv_plane = out.data() + w * height;
    // Each pass writes two luma rows and one chroma row. Each chroma pair covers the 2 x 2 block
    // at columns k, k + 1 of rows 2j, 2j + 1.
    for (size_t j = 0; j < height / 2; ++j) {
        for (size_t k = 0; k < w; k += 2) {
            uint32_t sum_r = 0;
            uint32_t sum_g = 0;
            uint32_t sum_b = 0;
            for (size_t dy = 0; dy < 2; ++dy) {
                for (size_t dx = 0; dx < 2; ++dx) {
                    const uint8_t* p = src.data() + (2 * j + dy) * stride + (k + dx) * 4;
                    y_plane[(2 * j + dy) * w + k + dx] =
                        static_cast<uint8_t>(luma(p[2], p[1], p[0]));
                    sum_b += p[0];
                    sum_g += p[1];
                    sum_r += p[2];
                }
            }
            // Chroma comes from the rounded mean colour of the block, not from the four luma
            // values. For example, reds 1, 2, 2, 2 sum to 7, and (7 + 2) >> 2 = 2.
            const int32_t r = block_mean(sum_r);
            const int32_t g = block_mean(sum_g);
            const int32_t b = block_mean(sum_b);
            uv_plane[j * w + k] = static_cast<uint8_t>(chroma_u(r, g, b));
            uv_plane[j * w + k + 1] = static_cast<uint8_t>(chroma_v(r, g, b));
        }
    }
    return {};
}

Result<void, Nv12Error> reference_scale_to_nv12(std::span<const uint8_t> src, size_t stride,
                                                uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                                std::span<uint8_t> out) {
    if (auto checked = check_scale_arguments(src.size(), stride, sw, sh, dw, dh, out.size());
        !checked) {
        return checked;
    }
    // Equal sizes skip area averaging and take the plain conversion.
    if (sw == dw && sh == dh) {
        return reference_bgra_to_nv12(src, stride, dw, dh, out);
    }
    // The picture is fitted into an fw x fh area and centred. The offset is rounded down to even
    // so the picture starts on a chroma block. For example, dw = 1920 and fw = 1366 give 554 / 2 =
    // 277, rounded down to x0 = 276.
    const PictureSize fitted = fit_size(sw, sh, dw, dh);
    const uint32_t fw = fitted.width;
    const uint32_t fh = fitted.height;
    const uint32_t x0 = (dw - fw) / 2 / 2 * 2;
    const uint32_t y0 = (dh - fh) / 2 / 2 * 2;
    const size_t w = dw;
    uint8_t* y_plane = out.data();
    uint8_t* uv_plane = out.data() + w * dh;
    // Bars are filled only when the picture leaves part of the output uncovered. The loop below
    // then overwrites the picture area.
    if (fw != dw || fh != dh) {
        std::memset(y_plane, kBlackLuma, w * dh);
        std::memset(uv_plane, kNeutralChroma, w * dh / 2);
    }
    for (uint32_t r = 0; r < dh / 2; ++r) {
        // Output block rows whose top row lies outside the picture keep the bar values.
        if (2 * r < y0 || 2 * r >= y0 + fh) {
            continue;
        }
        const uint32_t ry = 2 * r - y0;
        // Only whole column pairs inside the picture are written.
        for (uint32_t x = x0; x + 1 < x0 + fw; x += 2) {
            uint32_t sum_r = 0;
            uint32_t sum_g = 0;
            uint32_t sum_b = 0;
            for (uint32_t dy = 0; dy < 2; ++dy) {
                for (uint32_t dx = 0; dx < 2; ++dx) {
                    // area_average works in picture coordinates, so the bar offsets are subtracted
                    // first.
                    const Rgb c = area_average(src, stride, sw, sh, fw, fh, x - x0 + dx, ry + dy);
                    y_plane[(2 * r + dy) * w + x + dx] = static_cast<uint8_t>(luma(c.r, c.g, c.b));
                    sum_r += c.r;
                    sum_g += c.g;
                    sum_b += c.b;
                }
            }
            // Chroma averages the four already-rounded pixel means, so rounding happens twice. The
            // fast path matches this by writing a row of means and then running convert_row_pair
            // on it.
            const int32_t r_mean = block_mean(sum_r);
            const int32_t g_mean = block_mean(sum_g);
            const int32_t b_mean = block_mean(sum_b);
            uv_plane[size_t{r} * w + x] = clamp_to_byte(chroma_u(r_mean, g_mean, b_mean));
            uv_plane[size_t{r} * w + x + 1] = clamp_to_byte(chroma_v(r_mean, g_mean, b_mean));
        }
    }
    return {};
}

}  // namespace nv12
}  // namespace tovimar
