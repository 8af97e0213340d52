/*
 * Keeps DrawLog's per-picture records under one mutex, indexed by picture number, and keeps the
 * count of skipped deadlines in a separate atomic. add grows both vectors together, so any number
 * that set, frame_done or a query sees is valid in both vectors or in neither.
 */
#include "bench/cast_latency/draw_log.hpp"

#include <algorithm>

namespace tovimar::cast_latency {

void DrawLog::add(std::optional<Instant> on_screen) {
    std::lock_guard lock(mutex_);
    times_.push_back(on_screen);
    never_shown_.push_back(false);
}

void DrawLog::set(std::uint32_t number, Instant on_screen) {
    std::lock_guard lock(mutex_);
    if (number < times_.size()) {
        times_[number] = on_screen;
    }
}

void DrawLog::frame_done(std::uint32_t number, std::uint32_t frame_stamp) {
    std::lock_guard lock(mutex_);
    // Only the previous stamp is compared, so a stamp that comes back after other frames starts a
    // new frame.
    if (frame_stamp_ != frame_stamp) {
        frame_stamp_ = frame_stamp;
        frame_newest_ = number;
        return;
    }
    // On the same stamp, the older of this picture and the newest so far is marked. For callbacks
    // 6, 4, 5 on one stamp, 4 is marked, then 5, and 6 stays newest.
    const std::uint32_t older = std::min(number, frame_newest_);
    frame_newest_ = std::max(number, frame_newest_);
    if (older < never_shown_.size()) {
        never_shown_[older] = true;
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

bool DrawLog::never_shown(std::uint32_t number) const {
    std::lock_guard lock(mutex_);
    return number < never_shown_.size() && never_shown_[number];
}

std::uint32_t DrawLog::skipped_deadlines() const {
    return skipped_.load();
}

Instant DrawLog::next_deadline(Instant previous, std::chrono::nanoseconds interval) {
    Instant deadline = previous + interval;
    const auto now = std::chrono::steady_clock::now();
    // For example, with previous 0, interval 33 ms and now 100 ms, deadlines 33 and 66 are passed
    // and counted, and 99 is returned.
    while (now - deadline >= interval) {
        deadline += interval;
        skipped_.fetch_add(1);
    }
    return deadline;
}

}  // namespace tovimar::cast_latency
