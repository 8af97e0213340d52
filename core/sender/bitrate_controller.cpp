#include "core/sender/bitrate_controller.hpp"

#include <algorithm>

namespace tovimar {
namespace {

using std::chrono::seconds;

// Drops older than this no longer count (compared to the nanosecond).
constexpr auto kDropWindow = std::chrono::nanoseconds(seconds(4));
// This many drops inside the window mean the network cannot carry the stream.
constexpr std::size_t kCongestedDrops = 6;
// Whole seconds between two changes, so the receiver sees the effect of one before the next.
constexpr std::int64_t kSecondsBetweenChanges = 3;
// Whole seconds without a drop, and since the last change, before the bitrate rises again.
constexpr std::int64_t kQuietSecondsBeforeRaise = 20;
// The floor of the minimum bitrate (bit/s): below it a desktop picture falls apart.
constexpr std::uint64_t kMinimumFloor = 1'500'000;
// The minimum is at least a sixth of the configured bitrate.
constexpr std::uint64_t kMinimumDivisor = 6;
// A decrease keeps 70 % of the bitrate; an increase adds 15 %.
constexpr std::uint64_t kDecreaseNumerator = 7;
constexpr std::uint64_t kDecreaseDenominator = 10;
constexpr std::uint64_t kIncreaseNumerator = 115;
constexpr std::uint64_t kIncreaseDenominator = 100;

// The whole seconds of the time from `since` to `now` (the seconds part of the duration).
std::int64_t whole_seconds(BitrateController::Instant since, BitrateController::Instant now) {
    return std::chrono::duration_cast<seconds>(now - since).count();
}

}  // namespace

BitrateController::BitrateController(std::uint32_t max_bitrate, Instant created)
    : last_change_(created),
      max_(max_bitrate),
      current_(max_bitrate),
      min_(static_cast<std::uint32_t>(std::min<std::uint64_t>(
          max_bitrate, std::max<std::uint64_t>(max_bitrate / kMinimumDivisor, kMinimumFloor)))) {}

void BitrateController::record_drop(Instant at) {
    drop_times_.push_back(at);
    last_drop_ = at;
}

BitrateController::Step BitrateController::step(Instant now) {
    while (!drop_times_.empty() && now - drop_times_.front() > kDropWindow) {
        drop_times_.pop_front();
    }
    const bool congested = drop_times_.size() >= kCongestedDrops;
    if (whole_seconds(last_change_, now) < kSecondsBetweenChanges) {
        return Step{false, current_};
    }
    const std::uint64_t current = current_;
    if (congested && current_ > min_) {
        current_ = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(current * kDecreaseNumerator / kDecreaseDenominator, min_));
        drop_times_.clear();
    } else if ((!last_drop_ || whole_seconds(*last_drop_, now) >= kQuietSecondsBeforeRaise) &&
               current_ < max_ && whole_seconds(last_change_, now) >= kQuietSecondsBeforeRaise) {
        current_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(current * kIncreaseNumerator / kIncreaseDenominator, max_));
    } else {
        return Step{false, current_};
    }
    last_change_ = now;
    return Step{true, current_};
}

}  // namespace tovimar
