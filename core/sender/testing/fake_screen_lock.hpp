// A screen-lock probe whose answer a test sets.
#pragma once

#include <atomic>
#include <memory>

#include "core/sender/lock_watch.hpp"

namespace tovimar {

class FakeScreenLock : public ScreenLockProbe {
  public:
    explicit FakeScreenLock(std::shared_ptr<std::atomic<bool>> state) : state_(std::move(state)) {}
    bool locked() override { return state_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace tovimar
