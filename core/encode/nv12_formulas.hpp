// The BT.709 limited-range formulas of the NV12 converter, in one place for every path.
//
// The coefficients are BT.709's scaled by 256 and rounded; the shift floors (arithmetic shift of
// the signed sum). Results lie in 16..235 for Y, 15..240 for U and 16..240 for V, so no path needs
// to clamp a value computed from 8-bit inputs.
#pragma once

#include <cstdint>

namespace tovimar::nv12 {

inline int32_t luma(int32_t r, int32_t g, int32_t b) {
    return ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16;
}
inline int32_t chroma_u(int32_t r, int32_t g, int32_t b) {
    return ((112 * b - 87 * g - 26 * r + 128) >> 8) + 128;
}
inline int32_t chroma_v(int32_t r, int32_t g, int32_t b) {
    return ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128;
}
// The rounded mean of the four samples of a 2 x 2 block.
inline int32_t block_mean(uint32_t sum_of_four) {
    return static_cast<int32_t>((sum_of_four + 2) >> 2);
}

// Black bars: Y 16, chroma 128.
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutralChroma = 128;

}  // namespace tovimar::nv12
