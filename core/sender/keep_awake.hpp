// Keeps the display and the computer awake while a cast runs, and lets them sleep again after.
//
// A receiver that shows a blank screen because the sender's screen saver started, or a sender that
// suspends in the middle of a cast, is a broken cast. While a `KeepAwake` is alive:
//   - the X screen saver and display power management are suspended (XScreenSaverSuspend on a
//     connection of our own; the X server lifts the suspension when that connection closes, so a
//     crashed process never leaves the display awake for ever);
//   - where a system bus and logind exist, an "idle:sleep" inhibitor lock is held (released by
//     closing its file descriptor).
// Either part is skipped quietly when the platform lacks it: keeping awake is a comfort, not a
// condition of the cast.
//
// The Windows build also raises the system timer resolution to 1 ms for the cast. Linux has no
// counterpart to set: its sleeps and timers are already high-resolution.
#pragma once

#include <memory>

namespace tovimar {

class KeepAwake {
  public:
    virtual ~KeepAwake() = default;
};

// Holds the platform's keep-awake locks until the returned object is destroyed.
std::unique_ptr<KeepAwake> keep_system_awake();

}  // namespace tovimar
