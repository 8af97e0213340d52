/*
 * Turns the server's RandR 1.5 monitor list into X11Monitor values, and falls back to the whole
 * root window when RandR is missing, is older than 1.5, or lists nothing. read_monitors asks for
 * the monitors and then fetches the current screen resources once. It reuses those resources for
 * each monitor's refresh lookup, which goes from output to CRTC to mode line and then to
 * mode_refresh_hz. read_whole_screen is the shared fallback, and refresh_at picks a rate by
 * position out of a list that has already been read.
 */
#include "core/capture/x11/x11_monitors.hpp"

#include <X11/extensions/Xrandr.h>

#include <cmath>

#include "core/capture/x11/x11_display.hpp"

namespace tovimar {
namespace {

// Hertz of a mode line: pixels per second over pixels per frame, as RandR clients compute it.
std::uint32_t mode_refresh_hz(const XRRModeInfo& mode) {
    // Worked example: dotClock 148500000, hTotal 2200 and vTotal 1125 give 148500000 / (2200 ×
    // 1125) = 60 Hz. Double scan draws each line twice, so lines per frame double. Interlace draws
    // half the lines per field, so they halve, and the rate counted is then the field rate.
    double lines = mode.vTotal;
    if (mode.modeFlags & RR_DoubleScan) {
        lines *= 2;
    }
    if (mode.modeFlags & RR_Interlace) {
        lines /= 2;
    }
    // Guards the division. 0 is the value X11Monitor uses for an unknown rate.
    if (mode.dotClock == 0 || mode.hTotal == 0 || lines <= 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::lround(mode.dotClock / (mode.hTotal * lines)));
}

std::uint32_t monitor_refresh_hz(Display* display, XRRScreenResources* resources,
                                 const XRRMonitorInfo& monitor) {
    // Only the first output is read, so a monitor spanning several outputs takes that one's rate.
    // A virtual monitor set with no output (as with xrandr --setmonitor ... none) has noutput 0
    // and gets 0 Hz, as does every monitor when the resources could not be fetched.
    if (resources == nullptr || monitor.noutput < 1) {
        return 0;
    }
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, monitor.outputs[0]);
    if (output == nullptr) {
        return 0;
    }
    std::uint32_t hertz = 0;
    // A switched-off output has no CRTC, so it has no mode to read.
    if (output->crtc != None) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
            // The CRTC's mode is looked up by id in the resources' mode table. When nothing
            // matches, hertz stays 0.
            for (int i = 0; i < resources->nmode; ++i) {
                if (resources->modes[i].id == crtc->mode) {
                    hertz = mode_refresh_hz(resources->modes[i]);
                }
            }
            XRRFreeCrtcInfo(crtc);
        }
    }
    XRRFreeOutputInfo(output);
    return hertz;
}

}  // namespace

Result<std::vector<X11Monitor>, CaptureError> read_monitors(Display* display) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // RRGetMonitors only exists from RandR 1.5 on. An older server, like one without the
    // extension, gets the whole screen as its single monitor.
    if (!XRRQueryExtension(display, &event_base, &error_base) ||
        !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
        return std::vector<X11Monitor>{read_whole_screen(display)};
    }
    XErrorTrap trap(display);
    int count = 0;
    // True asks for active monitors only. The server's order is kept, and it becomes the index
    // order that list_monitors labels and that a MonitorSource index refers to.
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    // With no monitor lit the answer is no list and a count of 0; a failed request leaves -1.
    if (monitors == nullptr && count != 0) {
        return unexpected(
            CaptureError::failed(x_call_failed_text(display, "RRGetMonitors", trap.sync())));
    }
    // Fetched once and shared by every monitor's refresh lookup. It may be null, and
    // monitor_refresh_hz then reports 0.
    XRRScreenResources* resources =
        XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    std::vector<X11Monitor> result;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& info = monitors[i];
        result.push_back(X11Monitor{
            info.name, info.x, info.y, static_cast<std::uint32_t>(info.width),
            static_cast<std::uint32_t>(info.height), monitor_refresh_hz(display, resources, info)});
    }
    if (resources != nullptr) {
        XRRFreeScreenResources(resources);
    }
    if (monitors != nullptr) {
        XRRFreeMonitors(monitors);
    }
    // Covers the count-0 case let through above. Because of this step a successful result is never
    // empty, so index 0 always exists.
    if (result.empty()) {
        result.push_back(read_whole_screen(display));
    }
    return result;
}

// Asked of the server rather than taken from the connection's start-up data, which keeps the size
// the screen had when the connection was opened.
X11Monitor read_whole_screen(Display* display) {
    Window root = None;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    XErrorTrap trap(display);
    // When the geometry request fails, the start-up size is used even though it may be stale. The
    // monitor has no name, sits at 0,0 and has an unknown rate.
    if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border,
                      &depth)) {
        const int screen = DefaultScreen(display);
        width = static_cast<unsigned int>(DisplayWidth(display, screen));
        height = static_cast<unsigned int>(DisplayHeight(display, screen));
    }
    return X11Monitor{None, 0, 0, width, height, 0};
}

// The test is half-open: with two 640-wide monitors at x 0 and 640, the point x = 640 falls in the
// second. Monitors are checked in list order, so the first wins where they overlap. A point on no
// monitor, such as the corner of a window dragged off screen, takes the first monitor's rate.
std::uint32_t refresh_at(const std::vector<X11Monitor>& monitors, int x, int y) {
    for (const X11Monitor& monitor : monitors) {
        if (x >= monitor.x && y >= monitor.y && x < monitor.x + static_cast<int>(monitor.width) &&
            y < monitor.y + static_cast<int>(monitor.height)) {
            return monitor.refresh_hz;
        }
    }
    return monitors.empty() ? 0 : monitors.front().refresh_hz;
}

}  // namespace tovimar
