/*
 * Finds the captured monitor in a freshly read list, by RandR name or, for a nameless capture, by
 * its place in the list, and then clips the found rectangle to the screen. same_rectangle compares
 * position and size only, leaving name and the remaining field out.
 */
#include "core/capture/x11/followed_monitor.hpp"

#include <algorithm>

namespace tovimar {
namespace {

std::optional<FollowedMonitor> find_monitor(const X11Monitor& captured, std::uint32_t index,
                                            const std::vector<X11Monitor>& monitors) {
    // A nameless capture can only be matched by its index; an index past the new list means the
    // monitor is gone.
    if (captured.name == None) {
        if (index >= monitors.size()) {
            return std::nullopt;
        }
        return FollowedMonitor{index, monitors[index]};
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (monitors[i].name == captured.name) {
            return FollowedMonitor{static_cast<std::uint32_t>(i), monitors[i]};
        }
    }
    // A named monitor that is not listed is followed only when the list is a single nameless
    // entry. Example: a capture of kRight against {None, 0, 0, 800, 600} gives index 0 at
    // 0,0,800×600, renamed kRight, so it is found by name once the monitors return.
    const bool none_lit = monitors.size() == 1 && monitors.front().name == None;
    if (!none_lit) {
        return std::nullopt;
    }
    FollowedMonitor whole{0, monitors.front()};
    whole.monitor.name = captured.name;
    return whole;
}

// The part of `monitor` on the screen; the monitor as it is when no part of it is.
X11Monitor on_screen(X11Monitor monitor, const X11Monitor& screen) {
    const long left = std::max<long>(monitor.x, 0);
    const long top = std::max<long>(monitor.y, 0);
    // Summed in long so that x + width cannot overflow int. Example: x 1280 and width 1280 on a
    // 1600×600 screen give right 1600, so the width becomes 320 and the height 720 becomes 600.
    const long right = std::min<long>(static_cast<long>(monitor.x) + monitor.width, screen.width);
    const long bottom =
        std::min<long>(static_cast<long>(monitor.y) + monitor.height, screen.height);
    // With no overlap, such as x 1280 on a screen 1280 wide, the monitor is returned as reported.
    if (right <= left || bottom <= top) {
        return monitor;
    }
    monitor.x = static_cast<int>(left);
    monitor.y = static_cast<int>(top);
    monitor.width = static_cast<std::uint32_t>(right - left);
    monitor.height = static_cast<std::uint32_t>(bottom - top);
    return monitor;
}

}  // namespace

std::optional<FollowedMonitor> follow_monitor(const X11Monitor& captured, std::uint32_t index,
                                              const std::vector<X11Monitor>& monitors,
                                              const X11Monitor& screen) {
    auto followed = find_monitor(captured, index, monitors);
    if (followed) {
        followed->monitor = on_screen(followed->monitor, screen);
    }
    return followed;
}

bool same_rectangle(const X11Monitor& one, const X11Monitor& other) {
    return one.x == other.x && one.y == other.y && one.width == other.width &&
           one.height == other.height;
}

}  // namespace tovimar
