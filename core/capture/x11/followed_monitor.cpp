#include "core/capture/x11/followed_monitor.hpp"

namespace tovimar {

std::optional<FollowedMonitor> follow_monitor(const X11Monitor& captured, std::uint32_t index,
                                              const std::vector<X11Monitor>& monitors) {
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
    const bool none_lit = monitors.size() == 1 && monitors.front().name == None;
    if (!none_lit) {
        return std::nullopt;
    }
    FollowedMonitor whole{0, monitors.front()};
    whole.monitor.name = captured.name;
    return whole;
}

bool same_rectangle(const X11Monitor& one, const X11Monitor& other) {
    return one.x == other.x && one.y == other.y && one.width == other.width &&
           one.height == other.height;
}

}  // namespace tovimar
