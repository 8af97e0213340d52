// CaptureOutcome: how a capture's own thread ended, for the threads that ask: whether it has ended
// and, when it failed, why. The capture thread calls `finish` once, as its last act.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "core/capture/capture_source.hpp"

namespace tovimar {

class CaptureOutcome {
  public:
    void finish(std::optional<CaptureError> failure) {
        {
            std::lock_guard lock(mutex_);
            failure_ = std::move(failure);
        }
        ended_.store(true);
    }

    bool ended() const { return ended_.load(); }

    std::optional<CaptureError> failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

  private:
    std::atomic<bool> ended_{false};
    mutable std::mutex mutex_;
    std::optional<CaptureError> failure_;
};

}  // namespace tovimar
