// The sound clock as a receiver sees it: each sound packet is stamped with the time of its first
// sample, to the microsecond below, and a packet holds 1024 samples at 48,000 Hz (21,333.33 us).
#pragma once

#include <cstdint>

namespace tovimar::testing {

// Whether two sound timestamps lie a whole number of packets apart on the sound clock. Both are
// rounded down from exact sample times, so their distance is within 1 us of a whole number of
// packet lengths (64,000 / 3 us each).
inline bool whole_sound_frames_apart(std::uint64_t earlier_us, std::uint64_t later_us) {
    if (later_us < earlier_us) {
        return false;
    }
    const std::uint64_t thirds = 3 * (later_us - earlier_us);  // the distance in thirds of a us
    const std::uint64_t packets = (thirds + 32'000) / 64'000;
    const std::uint64_t exact = packets * 64'000;
    return (thirds > exact ? thirds - exact : exact - thirds) < 3;
}

}  // namespace tovimar::testing
