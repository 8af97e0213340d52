// The row kernels behind nv12.hpp, one set per instruction set, and the driver that runs a set.
//
// Each conversion is built from two row jobs:
// - convert_row_pair: two BGRA rows of the same width (even) become two Y rows and one chroma row;
// - sum_columns + average_row: the source rows of one output row are summed per column (16-bit
//   lanes, blue, green, red, alpha per column) and every output pixel's box of column sums becomes
//   its rounded mean colour, written as a BGRA row that convert_row_pair then takes;
// - halve_row: the same for the common exact halving (2 x 2 boxes), straight from two source rows;
//   reduce_row likewise for scale factors below 2.
// Area averaging this way gives exactly the reference's per-box sums and means, so every kernel set
// produces the same bytes; the tests hold each set to the plain reference implementation.
//
// This header is for the converter and its tests; callers use nv12.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/result.hpp"
#include "core/encode/nv12.hpp"
#include "core/encode/row_pool.hpp"

namespace tovimar {

// A colour with 8-bit channels, the mean of a box of source pixels.
struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// The mean colour of the source box that maps onto pixel (x, y) of an fw x fh picture: columns
// [sw * x / fw, sw * (x + 1) / fw) and rows likewise, at least one of each, each channel rounded to
// nearest with halves up. Unchecked: the scaler checks the picture once, then guarantees
// x < fw <= sw, y < fh <= sh and a slice that holds every row read.
Rgb area_average(std::span<const uint8_t> src, size_t stride, uint32_t sw, uint32_t sh, uint32_t fw,
                 uint32_t fh, uint32_t x, uint32_t y);

}  // namespace tovimar

namespace tovimar::nv12 {

// How far ahead of the pixels being read the vector kernels ask for source memory. A captured
// picture has just been written by the capture and is in no cache; reading it is what bounds the
// conversion, and asking this far ahead (measured best between 2 and 4 KiB) keeps enough reads in
// flight that the kernels wait far less than with the processor's own prefetching alone.
constexpr uintptr_t kPrefetchBytes = 4096;

// Asks for the cache line kPrefetchBytes past `p`. A prefetch never faults, so it may point past
// the end of the picture (it then usually fetches the next rows, which are read next anyway).
inline void prefetch_ahead(const uint8_t* p) {
    __builtin_prefetch(
        reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + kPrefetchBytes));
}

// Output pixels whose box holds more than this many source pixels are averaged by the plain
// per-pixel code: up to 16 the 16-bit lanes cannot overflow (16 * 255) and the division by
// multiplication below is exact.
constexpr uint32_t kMostPixelsPerFastBox = 16;

// Division of a lane sum by the pixel count n of its box, rounded to nearest with halves up:
// mean = (((sum + half) * multiplier) >> 16) + ((sum + half) & keep). For n = 1 the multiplier is 0
// and keep passes the sum through; otherwise multiplier = ceil(65536 / n), which is exact for every
// sum of up to 16 pixels (sum + half < 256 n and n <= 16, so the error term stays below 1 / n).
struct BoxDivisor {
    uint16_t half = 0;
    uint16_t multiplier = 0;
    uint16_t keep = 0;
};
BoxDivisor box_divisor(uint32_t pixels);

// Where each output column's box starts and whether it is one column wider than the narrowest box
// (box widths of one picture differ by at most one).
struct ColumnPlan {
    const uint32_t* first_column = nullptr;  // xa of each output column
    const uint64_t* wide = nullptr;          // all ones where the box is `narrow` + 1 columns wide
    const uint32_t* wide32 = nullptr;        // the same as 32-bit masks
    // Only when `narrow` is 1: per group of four output columns from column 4g, the pixel offsets
    // from first_column[4g] of each box's first column, then of each box's second column.
    const uint32_t* pick = nullptr;
    uint32_t columns = 0;         // output width, even
    uint32_t source_columns = 0;  // source width
    uint32_t narrow = 0;          // width of the narrow boxes, at least 1
    bool any_wide = false;
};

struct RowDivisors {
    BoxDivisor narrow;  // boxes `narrow` columns wide
    BoxDivisor wide;    // boxes `narrow` + 1 columns wide
};

struct Kernels {
    const char* name;
    // rows 0 and 1 hold 4 * width bytes each; width is even.
    void (*convert_row_pair)(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* y0,
                             uint8_t* y1, uint8_t* uv);
    // Sums `rows` source rows (first at `first`, then every `stride` bytes) over 4 * width bytes.
    void (*sum_columns)(const uint8_t* first, size_t stride, uint32_t rows, uint32_t width,
                        uint16_t* sums);
    // `sums` holds the plan's source columns plus `narrow` + 1 readable columns of padding.
    void (*average_row)(const uint16_t* sums, const ColumnPlan& plan, const RowDivisors& divisors,
                        uint8_t* bgra_row);
    // The common halving (a 4K screen cast at 1080p): every output pixel is the rounded mean of a
    // 2 x 2 block of rows 0 and 1, which hold 8 * width bytes each.
    void (*halve_row)(const uint8_t* row0, const uint8_t* row1, uint32_t width, uint8_t* bgra_row);
    // Scale factors below 2 (boxes one or two columns wide, one or two rows high), such as 1440p
    // cast at 1080p, straight from the source rows: `bottom` is `top` for boxes one row high.
    // Null in sets where the general path is as fast.
    void (*reduce_row)(const uint8_t* top, const uint8_t* bottom, const ColumnPlan& plan,
                       uint8_t* bgra_row);
};

const Kernels& scalar_kernels();
const Kernels& sse2_kernels();
// Null when the processor lacks AVX2.
const Kernels* avx2_kernels();
// The fastest set this processor runs.
const Kernels& best_kernels();

// The conversions of nv12.hpp with a chosen kernel set.
Result<void, Nv12Error> scale_with(const Kernels& kernels, RowPool& pool,
                                   std::span<const uint8_t> src, size_t stride, uint32_t sw,
                                   uint32_t sh, uint32_t dw, uint32_t dh, std::span<uint8_t> out);
Result<void, Nv12Error> convert_with(const Kernels& kernels, RowPool& pool,
                                     std::span<const uint8_t> src, size_t stride, uint32_t width,
                                     uint32_t height, std::span<uint8_t> out);

// The plain implementation that the fast paths must equal byte for byte: one thread, the formulas
// written out per pixel, area_average() per output pixel.
Result<void, Nv12Error> reference_scale_to_nv12(std::span<const uint8_t> src, size_t stride,
                                                uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                                std::span<uint8_t> out);
Result<void, Nv12Error> reference_bgra_to_nv12(std::span<const uint8_t> src, size_t stride,
                                               uint32_t width, uint32_t height,
                                               std::span<uint8_t> out);

// Argument checks shared by every path, in the order the errors are reported.
Result<void, Nv12Error> check_scale_arguments(size_t src_bytes, size_t stride, uint32_t sw,
                                              uint32_t sh, uint32_t dw, uint32_t dh,
                                              size_t out_bytes);
Result<void, Nv12Error> check_convert_arguments(size_t src_bytes, size_t stride, uint32_t width,
                                                uint32_t height, size_t out_bytes);

// The scalar pieces that the vector kernels use for their last few pixels.
void convert_row_pair_scalar(const uint8_t* row0, const uint8_t* row1, uint32_t first, uint32_t end,
                             uint8_t* y0, uint8_t* y1, uint8_t* uv);
void sum_columns_scalar(const uint8_t* first, size_t stride, uint32_t rows, uint32_t first_byte,
                        uint32_t end_byte, uint16_t* sums);
void halve_row_scalar(const uint8_t* row0, const uint8_t* row1, uint32_t first, uint32_t end,
                      uint8_t* bgra_row);
void reduce_row_scalar(const uint8_t* top, const uint8_t* bottom, const ColumnPlan& plan,
                       uint32_t first, uint8_t* bgra_row);
void average_row_scalar(const uint16_t* sums, const ColumnPlan& plan, const RowDivisors& divisors,
                        uint32_t first, uint8_t* bgra_row);

}  // namespace tovimar::nv12
