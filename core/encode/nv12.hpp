// NV12 conversion and scaling: how every captured BGRA picture becomes the encoder's input.
//
// The cast engine picks one output size per cast with fit_size() and then hands each captured
// picture to scale_to_nv12(), which fits it into that size with its aspect ratio kept, never
// enlarges it, centres it on black, averages the source pixels that fall on each output pixel and
// converts to BT.709 limited-range YUV with integer arithmetic:
//
//   Y = ((47 R + 157 G + 16 B + 128) >> 8) + 16
//   U = ((112 B - 87 G - 26 R + 128) >> 8) + 128      (chroma from the rounded means of each
//   V = ((112 R - 102 G - 10 B + 128) >> 8) + 128       2 x 2 block: (sum of four + 2) >> 2)
//
// The results are bit-exact with those formulas whatever the machine: the vectorised paths are
// checked byte for byte against a plain implementation. The work of one picture is split by output
// row pairs over a RowPool.
//
// Source picture: `src` holds the pixels, four bytes each in the order blue, green, red, alpha
// (alpha is ignored); row y starts at byte y * stride. Only the 4 * width bytes at the start of
// each row are read, and the calls check that the slice holds them before reading anything.
//
// Output picture (NV12, `out` at least width * height * 3 / 2 bytes; nothing past that is touched):
//
//   offset                      size                 content
//   0                           width * height       Y plane, row y at y * width
//   width * height              width * height / 2   chroma plane, height / 2 rows of width bytes,
//                                                     row r at width * height + r * width,
//                                                     U at even bytes, V at the odd byte after
//
// Bad arguments are reported as an Nv12Error and leave `out` untouched. Conversions may run on
// several threads at once (each with its own output), sharing one RowPool or using their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/result.hpp"
#include "core/encode/row_pool.hpp"

namespace tovimar {

struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

enum class Nv12Error {
    OddOutputSize,     // output sides odd, or below 2 where scaling
    OutputTooSmall,    // `out` shorter than width * height * 3 / 2
    SourceTooSmall,    // a source side below 2 where scaling
    RowPitchTooShort,  // stride below 4 * source width
    SourceTooShort,    // the slice ends before the last row's pixels
    OutOfMemory,       // the scaler's row buffers could not be allocated
};

// The English text of an error, for logs and the cast's error report.
std::string_view nv12_error_text(Nv12Error error);

// The size at which an sw x sh picture is shown inside a max_w x max_h box: the aspect ratio kept,
// never enlarged, both sides even and at least 2. The box sides should be at least 2.
PictureSize fit_size(uint32_t sw, uint32_t sh, uint32_t max_w, uint32_t max_h);

// Writes the dw x dh NV12 picture of the sw x sh source into `out`: the source fitted with
// fit_size(), centred, with black bars (Y 16, chroma 128) around it. dw and dh must be even and at
// least 2, sw and sh at least 2. A source of exactly the output size takes bgra_to_nv12().
Result<void, Nv12Error> scale_to_nv12(std::span<const uint8_t> src, size_t stride, uint32_t sw,
                                      uint32_t sh, uint32_t dw, uint32_t dh, std::span<uint8_t> out,
                                      RowPool& pool = shared_row_pool());

// Converts a width x height source to NV12 of the same size. width and height must be even.
Result<void, Nv12Error> bgra_to_nv12(std::span<const uint8_t> src, size_t stride, uint32_t width,
                                     uint32_t height, std::span<uint8_t> out,
                                     RowPool& pool = shared_row_pool());

}  // namespace tovimar
