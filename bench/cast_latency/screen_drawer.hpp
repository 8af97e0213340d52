// ScreenDrawer: draws numbered pictures on an X screen at a steady frame rate and remembers the
// instant each one was on the screen (see picture_drawer.hpp).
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
#include <optional>
#include <string>
#include <thread>

#include "bench/cast_latency/draw_log.hpp"
#include "bench/cast_latency/picture_drawer.hpp"
#include "bench/cast_latency/screen_content.hpp"
#include "core/common/result.hpp"

namespace tovimar::cast_latency {

class ScreenDrawer : public PictureDrawer {
  public:
    // Connects to the display and prepares the canvas; fails with a readable text.
    static Result<std::unique_ptr<ScreenDrawer>, std::string> open(const DrawerOptions& options);
    ~ScreenDrawer() override;
    ScreenDrawer(const ScreenDrawer&) = delete;
    ScreenDrawer& operator=(const ScreenDrawer&) = delete;

    int width() const override;
    int height() const override;

    void start() override;
    void stop() override;
    std::uint32_t drawn() const override;
    std::optional<Instant> draw_time(std::uint32_t number) const override;
    std::uint32_t skipped_deadlines() const override;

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
    DrawLog log_;
};

}  // namespace tovimar::cast_latency
