// The screen-lock watch: tells the application when the user's session is locked, so that the page
// can explain a frozen picture (a locked screen gives the capture nothing new to show).
//
// The question "is the session locked?" is asked through `ScreenLockProbe`; the platform's probe
// asks logind for the session's LockedHint and, without logind, the desktop's screen saver service
// (org.freedesktop.ScreenSaver GetActive). Where neither answers, the session counts as unlocked.
// The probe lives in linux/screen_lock_probe.cpp; tests use testing/fake_screen_lock.hpp.
#pragma once

#include <atomic>
#include <memory>

#include "core/sender/cast_types.hpp"

namespace tovimar {

class ScreenLockProbe {
  public:
    virtual ~ScreenLockProbe() = default;
    // True while the session is locked. Called on the lock watch thread only.
    virtual bool locked() = 0;
};

std::unique_ptr<ScreenLockProbe> make_platform_screen_lock_probe();

}  // namespace tovimar
