/*
 * Implements the X11 platform's entry points. Each opens a fresh XDisplay from the options'
 * display name and closes it on return, except start_capture, which moves its connection into the
 * capture loop. The lists come from read_monitors and enumerate_windows, and resolve turns a
 * CaptureSource into an X11Target by those same reads. As a result, an index or text picked from a
 * list names the same monitor or window at capture time. start_capture runs in a fixed order:
 * connect, resolve, take the handler, prepare the loop, start. Any failing step returns its error
 * at once.
 */
#include "core/capture/x11/x11_platform.hpp"

#include "core/capture/source_lists.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/capture/x11/x11_display.hpp"
#include "core/capture/x11/x11_monitors.hpp"
#include "core/capture/x11/x11_windows.hpp"

namespace tovimar {
namespace {

// Monitors are read for both source kinds, because a window source needs them for its refresh
// rate.
Result<X11Target, CaptureError> resolve(Display* display, const CaptureSource& source) {
    auto monitors = read_monitors(display);
    if (!monitors) {
        return unexpected(std::move(monitors).error());
    }
    X11Target target;
    if (const auto* monitor = std::get_if<MonitorSource>(&source)) {
        // Indexes count from 0 in read_monitors' order. An index past the end, such as 2 with two
        // monitors, is reported as not_found rather than failed.
        if (monitor->index >= monitors->size()) {
            return unexpected(CaptureError::not_found(monitor_not_found_text(monitor->index)));
        }
        target.monitor_index = monitor->index;
        target.monitor = (*monitors)[monitor->index];
        target.refresh_hz = target.monitor.refresh_hz;
        return target;
    }
    // A source that is not a MonitorSource is taken here as a WindowSource.
    const std::string& part = std::get<WindowSource>(source).title_part;
    auto windows = enumerate_windows(display);
    if (!windows) {
        return unexpected(std::move(windows).error());
    }
    // The same matching rule find_window_process applies, so the window captured is the one whose
    // process was reported.
    const std::optional<WindowEntry> window = first_window_containing(*windows, part);
    if (!window) {
        return unexpected(CaptureError::not_found(window_not_found_text(part)));
    }
    target.is_window = true;
    target.window = static_cast<Window>(window->handle);
    // The refresh of the monitor under the window's top-left corner.
    Window unused = None;
    int x = 0;
    int y = 0;
    XErrorTrap trap(display);
    XTranslateCoordinates(display, target.window, DefaultRootWindow(display), 0, 0, &x, &y,
                          &unused);
    target.refresh_hz = refresh_at(*monitors, x, y);
    return target;
}

}  // namespace

Result<std::vector<std::string>, CaptureError> X11CapturePlatform::list_monitors() {
    auto display = XDisplay::open(options_.display_name);
    if (!display) {
        return unexpected(std::move(display).error());
    }
    auto monitors = read_monitors(display->get());
    if (!monitors) {
        return unexpected(std::move(monitors).error());
    }
    std::vector<std::string> labels;
    // Each label carries the monitor's position in the list, which is the index a MonitorSource
    // later takes.
    for (std::size_t i = 0; i < monitors->size(); ++i) {
        const X11Monitor& monitor = (*monitors)[i];
        labels.push_back(monitor_label(static_cast<std::uint32_t>(i), monitor.width, monitor.height,
                                       monitor.refresh_hz));
    }
    return labels;
}

Result<std::vector<std::string>, CaptureError> X11CapturePlatform::list_windows() {
    auto display = XDisplay::open(options_.display_name);
    if (!display) {
        return unexpected(std::move(display).error());
    }
    auto windows = enumerate_windows(display->get());
    if (!windows) {
        return unexpected(std::move(windows).error());
    }
    // The list's filtering and order are left to select_window_titles, which works over the raw
    // entries.
    return select_window_titles(*windows);
}

// Every failure, and a window whose owner cannot be told (process id 0), gives an empty optional
// rather than an error.
std::optional<std::uint32_t> X11CapturePlatform::find_window_process(std::string_view title_part) {
    auto display = XDisplay::open(options_.display_name);
    if (!display) {
        return std::nullopt;
    }
    auto windows = enumerate_windows(display->get());
    if (!windows) {
        return std::nullopt;
    }
    const std::optional<WindowEntry> window = first_window_containing(*windows, title_part);
    if (!window || window->process_id == 0) {
        return std::nullopt;
    }
    return window->process_id;
}

Result<std::unique_ptr<RunningCapture>, CaptureError> X11CapturePlatform::start_capture(
    const CaptureSource& source, CaptureFlagsSlot& slot, const CaptureSettings& settings) {
    auto display = XDisplay::open(options_.display_name);
    if (!display) {
        return unexpected(std::move(display).error());
    }
    auto target = resolve(display->get(), source);
    if (!target) {
        return unexpected(std::move(target).error());
    }
    // The slot is not touched before this step, so a failure while connecting or resolving leaves
    // it as it was.
    auto handler = CaptureHandler::take_from(slot);
    if (!handler) {
        return unexpected(std::move(handler).error());
    }
    // The connection that resolved the target is moved into the loop, so the capture runs on the
    // same connection. `display` is empty after this.
    auto loop = X11CaptureLoop::prepare(std::move(*display), *target, std::move(*handler), settings,
                                        options_);
    if (!loop) {
        return unexpected(std::move(loop).error());
    }
    auto capture = X11Capture::start(std::move(*loop));
    if (!capture) {
        return unexpected(std::move(capture).error());
    }
    return std::unique_ptr<RunningCapture>(std::move(*capture));
}

}  // namespace tovimar
