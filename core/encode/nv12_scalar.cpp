// The portable row kernels: the whole job on processors without vector units we use, and the last
// few pixels of a row for the vector kernels.
#include "core/encode/nv12_formulas.hpp"
#include "core/encode/nv12_kernels.hpp"

namespace tovimar::nv12 {

// A pixel count of 0 or 1 gives the pass-through form: multiplier 0 and keep all ones, so the mean
// is the sum itself. Otherwise, n = 4 gives half 2 and multiplier 16384, so a sum of 1020 becomes
// ((1022 * 16384) >> 16) = 255. For n of 2 or more the multiplier is at most 32768, so it fits 16
// bits.
BoxDivisor box_divisor(uint32_t pixels) {
    if (pixels <= 1) {
        return BoxDivisor{0, 0, 0xFFFF};
    }
    // This is ceil(65536 / n); for example, n = 3 gives 21846.
    const uint32_t multiplier = (65536 + pixels - 1) / pixels;
    return BoxDivisor{static_cast<uint16_t>(pixels / 2), static_cast<uint16_t>(multiplier), 0};
}

void convert_row_pair_scalar(const uint8_t* row0, const uint8_t* row1, uint32_t first, uint32_t end,
                             uint8_t* y0, uint8_t* y1, uint8_t* uv) {
    // Pixels are taken in pairs, so `first` must be even for each U to land on an even uv byte and
    // its V on the odd byte after it.
    for (uint32_t k = first; k < end; k += 2) {
        const uint8_t* a = row0 + size_t{k} * 4;
        const uint8_t* b = row1 + size_t{k} * 4;
        y0[k] = static_cast<uint8_t>(luma(a[2], a[1], a[0]));
        y0[k + 1] = static_cast<uint8_t>(luma(a[6], a[5], a[4]));
        y1[k] = static_cast<uint8_t>(luma(b[2], b[1], b[0]));
        y1[k + 1] = static_cast<uint8_t>(luma(b[6], b[5], b[4]));
        // The bytes are promoted to int, so each four-sample sum reaches at most 1020 before
        // block_mean.
        const int32_t blue = block_mean(a[0] + a[4] + b[0] + b[4]);
        const int32_t green = block_mean(a[1] + a[5] + b[1] + b[5]);
        const int32_t red = block_mean(a[2] + a[6] + b[2] + b[6]);
        uv[k] = static_cast<uint8_t>(chroma_u(red, green, blue));
        uv[k + 1] = static_cast<uint8_t>(chroma_v(red, green, blue));
    }
}

// Sums are indexed by byte, so the blue, green, red and alpha sums of one column lie side by side.
// The cast keeps only the low 16 bits, so a sum is exact only while rows * 255 stays at or below
// 65535, that is, up to 257 rows.
void sum_columns_scalar(const uint8_t* first, size_t stride, uint32_t rows, uint32_t first_byte,
                        uint32_t end_byte, uint16_t* sums) {
    for (uint32_t i = first_byte; i < end_byte; ++i) {
        uint32_t sum = 0;
        const uint8_t* byte = first + i;
        for (uint32_t row = 0; row < rows; ++row, byte += stride) {
            sum += *byte;
        }
        sums[i] = static_cast<uint16_t>(sum);
    }
}

// A box is wide only when the plan has wide boxes at all; `wide` is read only then, since it may
// be null otherwise. Each channel adds `half`, then the box's column sums, then divides by
// multiplication. Alpha is averaged like the other channels.
void average_row_scalar(const uint16_t* sums, const ColumnPlan& plan, const RowDivisors& divisors,
                        uint32_t first, uint8_t* bgra_row) {
    for (uint32_t x = first; x < plan.columns; ++x) {
        const bool wide = plan.any_wide && plan.wide[x] != 0;
        const uint32_t width = plan.narrow + (wide ? 1 : 0);
        const BoxDivisor& divisor = wide ? divisors.wide : divisors.narrow;
        // Each source column has four sums, one per channel, hence the factor of 4.
        const uint16_t* column = sums + size_t{plan.first_column[x]} * 4;
        for (uint32_t channel = 0; channel < 4; ++channel) {
            uint32_t sum = divisor.half;
            for (uint32_t i = 0; i < width; ++i) {
                sum += column[i * 4 + channel];
            }
            const uint32_t mean = ((sum * divisor.multiplier) >> 16) + (sum & divisor.keep);
            bgra_row[size_t{x} * 4 + channel] = static_cast<uint8_t>(mean);
        }
    }
}

// Output pixel x covers source pixels 2x and 2x + 1, which start 8 bytes apart per x, in both
// rows. All four channels, alpha included, get the rounded block mean.
void halve_row_scalar(const uint8_t* row0, const uint8_t* row1, uint32_t first, uint32_t end,
                      uint8_t* bgra_row) {
    for (uint32_t x = first; x < end; ++x) {
        const uint8_t* a = row0 + size_t{x} * 8;
        const uint8_t* b = row1 + size_t{x} * 8;
        for (uint32_t channel = 0; channel < 4; ++channel) {
            const uint32_t sum = a[channel] + a[channel + 4] + b[channel] + b[channel + 4];
            bgra_row[size_t{x} * 4 + channel] = static_cast<uint8_t>(block_mean(sum));
        }
    }
}

// This assumes narrow boxes one column wide and wide boxes two columns wide, with the mask read
// from wide32 on every pixel. That array must be present even when no box is wide.
void reduce_row_scalar(const uint8_t* top, const uint8_t* bottom, const ColumnPlan& plan,
                       uint32_t first, uint8_t* bgra_row) {
    for (uint32_t x = first; x < plan.columns; ++x) {
        const size_t column = plan.first_column[x];
        const uint8_t* a = top + column * 4;
        const uint8_t* b = bottom + column * 4;
        const bool wide = plan.wide32[x] != 0;
        for (uint32_t channel = 0; channel < 4; ++channel) {
            // With bottom = top these are the one-row means: (2 p + 1) >> 1 = p, and so on.
            const uint32_t mean =
                wide ? (a[channel] + a[channel + 4] + b[channel] + b[channel + 4] + 2) >> 2
                     : (a[channel] + b[channel] + 1) >> 1;
            bgra_row[size_t{x} * 4 + channel] = static_cast<uint8_t>(mean);
        }
    }
}

namespace {
// These wrappers give the ranged scalar functions the whole-row signatures that Kernels holds.
void convert_row_pair_all(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* y0,
                          uint8_t* y1, uint8_t* uv) {
    convert_row_pair_scalar(row0, row1, 0, width, y0, y1, uv);
}
void sum_columns_all(const uint8_t* first, size_t stride, uint32_t rows, uint32_t width,
                     uint16_t* sums) {
    sum_columns_scalar(first, stride, rows, 0, width * 4, sums);
}
void average_row_all(const uint16_t* sums, const ColumnPlan& plan, const RowDivisors& divisors,
                     uint8_t* bgra_row) {
    average_row_scalar(sums, plan, divisors, 0, bgra_row);
}
void halve_row_all(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* bgra_row) {
    halve_row_scalar(row0, row1, 0, width, bgra_row);
}
}  // namespace

// The function-local static is built once on first use, as the language guarantees across threads.
// reduce_row is left null, as the header allows for sets where the general path is as fast.
const Kernels& scalar_kernels() {
    static const Kernels kernels{"scalar",        convert_row_pair_all, sum_columns_all,
                                 average_row_all, halve_row_all,        nullptr};
    return kernels;
}

}  // namespace tovimar::nv12
