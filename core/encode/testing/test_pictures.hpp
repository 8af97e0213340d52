// NV12 pictures for the encoder tests and benchmarks: content that looks like a desktop (flat
// windows, text-like detail, a moving cursor-sized block) and content that moves everywhere
// (a scrolling pattern with noise), so encoders see both their easy and their hard case.
#pragma once

#include <cstdint>
#include <vector>

namespace tovimar::test_pictures {

// A packed NV12 picture of width x height (both even) for frame number `index`.
std::vector<std::uint8_t> desktop_nv12(std::uint32_t width, std::uint32_t height,
                                       std::uint32_t index);
std::vector<std::uint8_t> moving_nv12(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t index);

}  // namespace tovimar::test_pictures
