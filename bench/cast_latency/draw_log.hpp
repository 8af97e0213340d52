// DrawLog: what a picture drawer remembers of its pictures, for the drawing thread and the thread
// that asks: the instant each numbered picture was on the screen (none while the display has not
// said so yet), the pictures the display never showed, and how many deadlines were skipped
// because they had passed by a whole interval.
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
    // Notes that the display has drawn an output frame holding picture `number` or a later one,
    // stamped `frame_stamp` (the same for every picture the one frame answers for). Of pictures
    // answered for by one frame, only the newest was on the screen: the others were replaced
    // before it and were never shown. Frames are reported in their order, their pictures in any.
    void frame_done(std::uint32_t number, std::uint32_t frame_stamp);

    std::uint32_t drawn() const;
    std::optional<Instant> draw_time(std::uint32_t number) const;
    bool never_shown(std::uint32_t number) const;
    std::uint32_t skipped_deadlines() const;

    // The deadline `interval` after `previous`, passing over (and counting) each one that the
    // clock is already a whole interval past, so a late picture does not push the later ones back.
    Instant next_deadline(Instant previous, std::chrono::nanoseconds interval);

  private:
    mutable std::mutex mutex_;
    std::vector<std::optional<Instant>> times_;  // guarded by mutex_; index = picture number
    std::vector<bool> never_shown_;              // guarded by mutex_; index = picture number
    // The output frame reported last, and the newest picture it answered for (guarded by mutex_).
    std::optional<std::uint32_t> frame_stamp_;
    std::uint32_t frame_newest_ = 0;
    std::atomic<std::uint32_t> skipped_{0};
};

}  // namespace tovimar::cast_latency
