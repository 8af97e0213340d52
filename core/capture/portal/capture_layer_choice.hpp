// Which capture layer this process uses, chosen in `default_capture_platform`.
//
// On a Wayland desktop a program cannot read the screen itself: the system shares a screen or
// window through the xdg-desktop-portal ScreenCast interface and sends the pictures through
// PipeWire. The portal layer is taken in a Wayland session (XDG_SESSION_TYPE is "wayland", or
// WAYLAND_DISPLAY is set) whose session bus offers the ScreenCast portal (its "version" property
// can be read); everywhere else the X11 layer, as on an X11 desktop, or under XWayland when the
// portal does not answer. A Wayland session with neither an answering portal nor an X display
// (DISPLAY) has nothing X11 could read: the portal layer is taken there too, so a cast fails with
// the portal's own text rather than the X server's.
//
// A choice made in a Wayland session without the portal's answer is not final: a portal that
// starts late at login (or is restarted) is found at the next choice, which `CaptureLayerChooser`
// makes at each call while the choice is open, at most once per `kProbeAgainAfter`.
//
// TOVIMAR_CAPTURE forces a layer: "x11" or "portal" (tests and diagnostics). Any other value is
// ignored.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovimar {

enum class CaptureLayer { X11, Portal };

// What the choice looks at, read from the environment (or made up by a test).
struct CaptureLayerSignals {
    std::optional<std::string> forced;  // TOVIMAR_CAPTURE
    std::string session_type;           // XDG_SESSION_TYPE
    bool wayland_display = false;       // WAYLAND_DISPLAY set and not empty
    bool x_display = true;              // DISPLAY set and not empty (assumed when made up)

    static CaptureLayerSignals from_environment();
};

// Asks the session bus for the ScreenCast portal's version; nothing when it does not answer.
using ScreencastProbe = std::function<std::optional<std::uint32_t>()>;

// A choice, and whether it stands for the rest of the process (forced, not a Wayland session, or
// made on the portal's answer).
struct CaptureLayerChoice {
    CaptureLayer layer = CaptureLayer::X11;
    bool final = true;
};

// The choice for these signals. `probe` is asked only in a Wayland session that forces nothing.
CaptureLayerChoice choose_capture_layer_once(const CaptureLayerSignals& signals,
                                             const ScreencastProbe& probe);

// The layer for these signals.
inline CaptureLayer choose_capture_layer(const CaptureLayerSignals& signals,
                                         const ScreencastProbe& probe) {
    return choose_capture_layer_once(signals, probe).layer;
}

// A probe that did not answer is asked again no sooner than this after it ended: the few calls of
// one source list, or of one cast start, share one probe (a portal that hangs takes seconds).
inline constexpr std::chrono::milliseconds kProbeAgainAfter{2000};

// The process's choice: made at the first call, and made again at a later call while it is not
// final. Callable from any thread; callers wait while a probe runs (on a thread of its own, which
// all of them share), each until it ends or `stopped` (looked at every few milliseconds) says the
// caller gives up: that caller gets the layer the choice takes without the portal's answer, and
// the probe goes on for the next call.
class CaptureLayerChooser {
  public:
    using Clock = std::chrono::steady_clock;

    CaptureLayerChooser(std::function<CaptureLayerSignals()> signals, ScreencastProbe probe,
                        std::chrono::milliseconds probe_again_after = kProbeAgainAfter,
                        std::function<Clock::time_point()> now = &Clock::now);

    CaptureLayer current(const std::function<bool()>& stopped = {});

  private:
    // The probe's thread and its callers meet here; it may outlive the chooser.
    struct Probing {
        std::mutex mutex;
        std::condition_variable done;
        bool running = false;
        std::optional<CaptureLayerChoice> answer;
    };

    const std::function<CaptureLayerSignals()> signals_;
    const ScreencastProbe probe_;
    const std::chrono::milliseconds probe_again_after_;
    const std::function<Clock::time_point()> now_;
    const std::shared_ptr<Probing> probing_ = std::make_shared<Probing>();
    // Under the probing's lock.
    std::optional<CaptureLayerChoice> choice_;
    Clock::time_point chosen_at_{};
    CaptureLayer without_answer_ = CaptureLayer::X11;
};

// The ScreenCast portal's "version" on the session bus, or nothing (no bus, no portal, no answer
// within a few seconds).
std::optional<std::uint32_t> probe_screencast_portal();

}  // namespace tovimar
