// The least distance a capture keeps between two pictures it hands to the cast engine, so that the
// engine's frame limiter can take every picture it is given.
//
// The distance runs from the start of one hand-over to the start of the next: the instant a
// picture's FrameTiming::read_ended gives, which is also the instant the engine's frame limiter
// counts from. The engine converts the picture inside the hand-over, and that takes longer on a
// slow or busy machine; counted from the end of a hand-over, the distance would grow by that time
// at every picture, push each picture of a steady 60 fps screen a little later than the one
// before, until one is replaced unseen by the next. Counted from the start, the work inside an
// interval never lengthens it.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace tovimar {

class HandOverSpacing {
  public:
    using Clock = std::chrono::steady_clock;

    // A least distance of zero lets every picture through at once.
    explicit HandOverSpacing(std::chrono::nanoseconds least_distance)
        : least_distance_(least_distance) {}

    // When a picture ready at `ready` may be handed over: at once, or the least distance after
    // the start of the last hand-over when that is later.
    Clock::time_point due(Clock::time_point ready) const {
        return last_start_ ? std::max(ready, *last_start_ + least_distance_) : ready;
    }

    // A hand-over starts at `at` (the picture's read_ended).
    void started(Clock::time_point at) { last_start_ = at; }

  private:
    std::chrono::nanoseconds least_distance_;
    std::optional<Clock::time_point> last_start_;
};

}  // namespace tovimar
