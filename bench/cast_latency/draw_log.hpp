// DrawLog: what a picture drawer remembers of its pictures, for the drawing thread and the thread
// that asks: the instant each numbered picture was on the screen (none while the display has not
// said so yet) and how many deadlines were skipped because they had passed by a whole interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "bench/cast_latency/picture_drawer.hpp"

namespace tovimar::cast_latency {

class DrawLog {
  public:
    // Notes the next picture (its number is the count so far), with its instant when known.
    void add(std::optional<Instant> on_screen = std::nullopt);
    // Gives picture `number` its instant once the display reports it; unknown numbers are ignored.
    void set(std::uint32_t number, Instant on_screen);

    std::uint32_t drawn() const;
    std::optional<Instant> draw_time(std::uint32_t number) const;
    std::uint32_t skipped_deadlines() const;

    // The deadline `interval` after `previous`, passing over (and counting) each one that the
    // clock is already a whole interval past, so a late picture does not push the later ones back.
    Instant next_deadline(Instant previous, std::chrono::nanoseconds interval);

  private:
    mutable std::mutex mutex_;
    std::vector<std::optional<Instant>> times_;  // guarded by mutex_; index = picture number
    std::atomic<std::uint32_t> skipped_{0};
};

}  // namespace tovimar::cast_latency
