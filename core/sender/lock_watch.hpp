// The screen-lock watch: tells the application when the user's session is locked, so that the page
// can explain a frozen picture (a locked screen gives the capture nothing new to show).
//
// The question "is the session locked?" is asked through `ScreenLockProbe`; the platform's probe
// asks logind for the session's LockedHint and, without logind, the desktop's screen saver service
// (org.freedesktop.ScreenSaver GetActive). Where neither answers, the session counts as unlocked.
// Tests use `FakeScreenLock`.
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

// A probe whose answer a test sets.
class FakeScreenLock : public ScreenLockProbe {
  public:
    explicit FakeScreenLock(std::shared_ptr<std::atomic<bool>> state) : state_(std::move(state)) {}
    bool locked() override { return state_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace tovimar
