// ScreenDrawer: draws numbered pictures on an X screen at a steady frame rate and remembers the
// instant each one was on the screen, so a receiver that reads the number back knows how long the
// picture took to reach it.
//
// Each picture is drawn into the root window with (MIT-SHM) XPutImage, then XSync: once XSync
// returns, the X server has the picture in its frame buffer and any capture from then on sees it;
// that instant (CLOCK_MONOTONIC, the clock of std::chrono::steady_clock) is the picture's draw
// instant. Pictures are paced on absolute deadlines (clock_nanosleep), so a late picture does not
// push the later ones back; when a deadline is missed by a whole interval it is skipped.
//
// The drawer owns its X connection and uses it only on its own thread once started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/cast_latency/screen_content.hpp"
#include "core/common/result.hpp"

namespace tovimar::cast_latency {

using Instant = std::chrono::steady_clock::time_point;

struct DrawerOptions {
    std::string display;  // empty: $DISPLAY
    ContentKind content = ContentKind::Desktop;
    int fps = 30;
};

class ScreenDrawer {
  public:
    // Connects to the display and prepares the canvas; fails with a readable text.
    static Result<std::unique_ptr<ScreenDrawer>, std::string> open(const DrawerOptions& options);
    ~ScreenDrawer();
    ScreenDrawer(const ScreenDrawer&) = delete;
    ScreenDrawer& operator=(const ScreenDrawer&) = delete;

    int width() const;
    int height() const;

    // Draws picture 0 and waits until it is on the screen, then draws one picture per interval
    // on a thread of its own until stop().
    void start();
    void stop();

    // How many pictures have been drawn (the next picture's number).
    std::uint32_t drawn() const;
    // When picture `number` was on the screen; nothing when it has not been drawn.
    std::optional<Instant> draw_time(std::uint32_t number) const;
    // Deadlines that were missed by a whole interval and skipped.
    std::uint32_t skipped_deadlines() const;

  private:
    struct X;
    ScreenDrawer(const DrawerOptions& options, std::unique_ptr<X> x);
    void draw(std::uint32_t number);
    void run();

    DrawerOptions options_;
    std::unique_ptr<X> x_;
    std::unique_ptr<ScreenContent> content_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> skipped_{0};
    mutable std::mutex mutex_;
    std::vector<Instant> draw_times_;  // guarded by mutex_; index = picture number
};

}  // namespace tovimar::cast_latency
