// WaylandDrawer: the drawer as a client of a Wayland compositor, for measuring a cast through the
// ScreenCast portal. It shows one full-screen window and draws each picture into a shared-memory
// buffer of it (only the changed areas are marked as damaged, as a real program's window would).
//
// A picture's instant is when the compositor presented the frame that holds it (presentation-time's
// "presented" event, on CLOCK_MONOTONIC): from then on a capture of the output sees it. That is
// the Wayland counterpart of XSync returning for the X drawer; the time a compositor takes between
// the window's commit and its next output frame is not counted, as on X11 nothing comparable
// exists. wlroots' headless output gives no timestamp: there the instant is the arrival of the
// frame callback, which the compositor sends once it has drawn an output frame with the picture.
//
// The drawer owns its Wayland connection and uses it only on its own thread once started.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/cast_latency/draw_log.hpp"
#include "bench/cast_latency/picture_drawer.hpp"

namespace tovimar::cast_latency {

class WaylandDrawer : public PictureDrawer {
  public:
    // Connects to the compositor and waits for the full-screen window's size; fails with a
    // readable text.
    static Result<std::unique_ptr<WaylandDrawer>, std::string> open(const DrawerOptions& options);
    ~WaylandDrawer() override;
    WaylandDrawer(const WaylandDrawer&) = delete;
    WaylandDrawer& operator=(const WaylandDrawer&) = delete;

    int width() const override;
    int height() const override;
    void start() override;
    void stop() override;
    std::uint32_t drawn() const override;
    std::optional<Instant> draw_time(std::uint32_t number) const override;
    bool never_shown(std::uint32_t number) const override;
    std::uint32_t skipped_deadlines() const override;

    struct Wayland;

  private:
    WaylandDrawer(const DrawerOptions& options, std::unique_ptr<Wayland> wayland);
    void draw(std::uint32_t number);
    void run();
    // Reads and handles the compositor's events until `until` (or one batch when it has passed).
    void pump(Instant until);
    void presented(std::uint32_t number, Instant at);
    // The frame callback of picture `number` came, stamped with the output frame's time.
    void frame_done(std::uint32_t number, std::uint32_t frame_ms, Instant at);

    DrawerOptions options_;
    std::unique_ptr<Wayland> wayland_;
    std::unique_ptr<ScreenContent> content_;
    std::vector<std::uint32_t> canvas_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    DrawLog log_;
};

}  // namespace tovimar::cast_latency
