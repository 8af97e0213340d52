// PictureDrawer: numbered pictures on a screen at a steady frame rate, with the instant each one
// was on the screen, so a receiver that reads the number back knows how long the picture took to
// reach it. ScreenDrawer draws on an X screen, WaylandDrawer as a client of a Wayland compositor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bench/cast_latency/screen_content.hpp"
#include "core/common/result.hpp"

namespace tovimar::cast_latency {

using Instant = std::chrono::steady_clock::time_point;

// Where the pictures are drawn.
enum class DesktopKind { X11, Wayland };

struct DrawerOptions {
    std::string display;  // empty: $DISPLAY (X11) or $WAYLAND_DISPLAY (Wayland)
    ContentKind content = ContentKind::Desktop;
    int fps = 30;
    DesktopKind desktop = DesktopKind::X11;
};

class PictureDrawer {
  public:
    virtual ~PictureDrawer() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;

    // Draws picture 0 and waits until it is on the screen, then draws one picture per interval
    // on a thread of its own until stop().
    virtual void start() = 0;
    virtual void stop() = 0;

    // How many pictures have been drawn (the next picture's number).
    virtual std::uint32_t drawn() const = 0;
    // When picture `number` was on the screen; nothing when it has not been drawn, or was never
    // shown (a compositor may drop a picture that a newer one replaced before it was shown).
    virtual std::optional<Instant> draw_time(std::uint32_t number) const = 0;
    // True when the display replaced picture `number` by a later one before it showed it: no
    // capture of the screen can have seen it.
    virtual bool never_shown(std::uint32_t) const { return false; }
    // Deadlines that were missed by a whole interval and skipped.
    virtual std::uint32_t skipped_deadlines() const = 0;
};

// The drawer for options.desktop; fails with a readable text.
Result<std::unique_ptr<PictureDrawer>, std::string> open_drawer(const DrawerOptions& options);

}  // namespace tovimar::cast_latency
