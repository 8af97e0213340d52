#include "bench/cast_latency/draw_log.hpp"

namespace tovimar::cast_latency {

void DrawLog::add(std::optional<Instant> on_screen) {
    std::lock_guard lock(mutex_);
    times_.push_back(on_screen);
}

void DrawLog::set(std::uint32_t number, Instant on_screen) {
    std::lock_guard lock(mutex_);
    if (number < times_.size()) {
        times_[number] = on_screen;
    }
}

std::uint32_t DrawLog::drawn() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(times_.size());
}

std::optional<Instant> DrawLog::draw_time(std::uint32_t number) const {
    std::lock_guard lock(mutex_);
    if (number >= times_.size()) {
        return std::nullopt;
    }
    return times_[number];
}

std::uint32_t DrawLog::skipped_deadlines() const {
    return skipped_.load();
}

Instant DrawLog::next_deadline(Instant previous, std::chrono::nanoseconds interval) {
    Instant deadline = previous + interval;
    const auto now = std::chrono::steady_clock::now();
    while (now - deadline >= interval) {
        deadline += interval;
        skipped_.fetch_add(1);
    }
    return deadline;
}

}  // namespace tovimar::cast_latency
