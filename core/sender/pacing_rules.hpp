// The frame limiter's and the repeat timer's rules, as plain functions of time.
//
// Capture delivers pictures at the screen's pace (many for a moving screen, none for a still one);
// the receiver wants a steady stream at the cast's frame rate. Two rules reconcile them:
//   - take a captured picture only when at least three quarters of the frame interval have passed
//     since the last one, or at once after a repeat until a picture is taken (a picture that is
//     not taken costs one lock and one counter; its capture hands the change over again from the
//     instant the limiter tells it);
//   - when nothing new comes, send the last picture again: first after max(interval, 1.5 x the
//     smoothed gap between pictures), then seven more one interval apart, then every 100 ms.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tovimar {

using Nanos = std::chrono::nanoseconds;

// Repeats in a row after which the repeat period slows down to the still period.
inline constexpr std::uint32_t kFastRepeats = 8;
// Repeats in a row after which the picture counts as standing still (Still(true) is sent).
inline constexpr std::uint32_t kStillAfterRepeats = 17;
// A gap between pictures counts at most this much in the smoothed gap.
inline constexpr Nanos kLongestCountedGap = std::chrono::milliseconds(100);

// The frame interval of a cast at `fps` (at least 1), to the microsecond.
inline Nanos cast_frame_interval(std::uint32_t fps) {
    return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
}

// The instant the frame limiter counts a captured picture at: the start of its hand-over as its
// capture states it (the limiter tells the capture, counted from those instants, from when it
// takes the next picture: sink_readiness.hpp), or `arrived`, its arrival at the limiter, when the
// capture stated none or one still to come. Counted at its arrival instead, a picture whose
// predecessor reached the limiter a little late would be refused.
inline std::chrono::steady_clock::time_point limiter_instant(
    std::chrono::steady_clock::time_point handed_over,
    std::chrono::steady_clock::time_point arrived) {
    if (handed_over == std::chrono::steady_clock::time_point() || handed_over > arrived) {
        return arrived;
    }
    return handed_over;
}

// The least time between the instants two taken pictures are counted at: three quarters of the
// frame interval.
inline Nanos least_take_distance(Nanos interval) {
    return interval - interval / 4;
}

// True when a captured picture is to be taken.
inline bool should_take_frame(bool has_picture, bool last_was_repeat, Nanos since_last_taken,
                              Nanos interval) {
    return !has_picture || last_was_repeat || since_last_taken >= least_take_distance(interval);
}

// The smoothed gap after one more taken picture: (3 x average + min(gap, 100 ms)) / 4.
inline Nanos next_gap_average(Nanos average, Nanos gap) {
    return (3 * average + std::min(gap, kLongestCountedGap)) / 4;
}

// How long after the last sent picture the next repeat is due.
inline Nanos repeat_period(std::uint32_t repeat_count, Nanos gap_average, Nanos interval,
                           Nanos still_period) {
    if (repeat_count == 0) {
        return std::max(interval, gap_average * 3 / 2);
    }
    if (repeat_count < kFastRepeats) {
        return interval;
    }
    return std::max(interval, still_period);
}

}  // namespace tovimar
