// Which capture layer this process uses, decided once in `default_capture_platform`.
//
// On a Wayland desktop a program cannot read the screen itself: the system shares a screen or
// window through the xdg-desktop-portal ScreenCast interface and sends the pictures through
// PipeWire. The portal layer is taken in a Wayland session (XDG_SESSION_TYPE is "wayland", or
// WAYLAND_DISPLAY is set) whose session bus offers the ScreenCast portal (its "version" property
// can be read); everywhere else the X11 layer, as on an X11 desktop, or under XWayland when the
// portal is missing.
//
// TOVIMAR_CAPTURE forces a layer: "x11" or "portal" (tests and diagnostics). Any other value is
// ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tovimar {

enum class CaptureLayer { X11, Portal };

// What the choice looks at, read from the environment (or made up by a test).
struct CaptureLayerSignals {
    std::optional<std::string> forced;  // TOVIMAR_CAPTURE
    std::string session_type;           // XDG_SESSION_TYPE
    bool wayland_display = false;       // WAYLAND_DISPLAY set and not empty

    static CaptureLayerSignals from_environment();
};

// Asks the session bus for the ScreenCast portal's version; nothing when it does not answer.
using ScreencastProbe = std::function<std::optional<std::uint32_t>()>;

// The layer for these signals. `probe` is asked only in a Wayland session that forces nothing.
CaptureLayer choose_capture_layer(const CaptureLayerSignals& signals, const ScreencastProbe& probe);

// The ScreenCast portal's "version" on the session bus, or nothing (no bus, no portal, no answer
// within a few seconds).
std::optional<std::uint32_t> probe_screencast_portal();

}  // namespace tovimar
