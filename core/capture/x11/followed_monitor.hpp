// Which monitor a running screen capture shows after the screen's layout changed.
//
// A capture follows the monitor it started on, not a place in the list: a monitor is known by its
// RandR name, so one that changes resolution, moves, or changes place in the list (another one
// before it was removed) is still the same monitor, and one whose name is no longer listed is gone.
// While no monitor is lit at all, the screen lists only its whole self: that happens for a moment
// when a display tool turns the outputs off and on again around a change of the screen's size, so
// the capture shows the whole screen meanwhile and finds its monitor again by name once it is back.
// A capture that began on such a nameless screen keeps to its place in the list.
//
// A monitor is read where it lies on the screen: a server may go on reporting a monitor's old
// rectangle for a while after the screen shrank (Xephyr does until a client asks it to look at
// its outputs again), and it refuses a read beyond the screen.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/capture/x11/x11_monitors.hpp"

namespace tovimar {

struct FollowedMonitor {
    std::uint32_t index = 0;  // its place in the new list
    X11Monitor monitor;       // its rectangle now; its name stays the captured one
};

// The captured monitor (`captured`, at `index` in the list it was taken from) in the list
// `monitors` read after a change, on the screen `screen` (the whole screen as it is now); nothing
// when it is gone.
std::optional<FollowedMonitor> follow_monitor(const X11Monitor& captured, std::uint32_t index,
                                              const std::vector<X11Monitor>& monitors,
                                              const X11Monitor& screen);

// True when the two cover the same rectangle of the screen.
bool same_rectangle(const X11Monitor& one, const X11Monitor& other);

}  // namespace tovimar
