// BitrateController: lowers the video bitrate when the link keeps dropping video packets, and
// raises it again, step by step, after a long quiet time.
//
// The link drops a video packet when its queue is full, i.e. when the network cannot carry the
// stream. Six drops within 4 s lower the bitrate to 70 % (never below the minimum); 20 s without
// a drop and without a change raise it by 15 % (never above the configured bitrate). Changes are
// at least 3 s apart. The caller applies a change by reopening the encoder.
//
// Time is whatever instants the caller passes in: the engine passes its clock's now, tests pass
// instants of their own. Not thread-safe; the engine keeps it under its pipeline lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace tovimar {

class BitrateController {
  public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;

    // `max_bitrate` is the configured bitrate (bit/s), the starting one too.
    BitrateController(std::uint32_t max_bitrate, Instant created);

    // One video packet was dropped at `at`.
    void record_drop(Instant at);

    struct Step {
        bool changed = false;
        std::uint32_t bitrate = 0;  // the current bitrate after the step
        bool operator==(const Step&) const = default;
    };
    // Decides and applies at most one change.
    Step step(Instant now);

    std::uint32_t current() const { return current_; }
    std::uint32_t max() const { return max_; }
    std::uint32_t min() const { return min_; }
    std::size_t recent_drops() const { return drop_times_.size(); }

  private:
    std::deque<Instant> drop_times_;  // oldest first
    Instant last_change_;
    std::optional<Instant> last_drop_;
    std::uint32_t max_;
    std::uint32_t current_;
    std::uint32_t min_;
};

// The engine's name for one decision of the controller.
inline BitrateController::Step bitrate_controller_step(BitrateController& controller,
                                                       BitrateController::Instant now) {
    return controller.step(now);
}

}  // namespace tovimar
