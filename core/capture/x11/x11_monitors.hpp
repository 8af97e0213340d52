// The monitors of an X screen, in the one order that both the monitor list and the capture use.
//
// RandR 1.5 monitors (`XRRGetMonitors`) in the server's order; the refresh rate comes from the mode
// of the CRTC that drives the monitor's first output, rounded to whole hertz, and is 0 when it
// cannot be read (virtual monitors, Xvfb). A server without RandR, or one that reports no
// monitor (every output switched off, as display tools do for a moment while they change the
// screen's size), has one monitor: the whole screen, at the size it has now.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "core/capture/capture_source.hpp"
#include "core/common/result.hpp"

namespace tovimar {

struct X11Monitor {
    // The monitor's RandR name (its output's, or the one a virtual monitor was given): what it is
    // known by while its place and size change. None for the whole screen of a server that lists
    // no monitor.
    Atom name = None;
    int x = 0;
    int y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_hz = 0;  // 0 when unknown
};

Result<std::vector<X11Monitor>, CaptureError> read_monitors(Display* display);

// The whole screen at the size it has now, as a nameless monitor.
X11Monitor read_whole_screen(Display* display);

// The refresh rate of the monitor holding the point (x, y) (the first monitor when none does);
// 0 when unknown.
std::uint32_t refresh_at(const std::vector<X11Monitor>& monitors, int x, int y);

}  // namespace tovimar
