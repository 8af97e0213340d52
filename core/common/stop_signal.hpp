// StopSignal: a one-way switch that says "stop what you are doing", for loops that sleep, wait on
// a helper program or poll descriptors.
//
// Once requested it stays requested. A thread may sleep on it (wait_for returns as soon as it is
// requested), and a poll() loop may watch fd(), which becomes readable when the stop is requested
// and stays readable (nobody reads it). Every function may be called from any thread.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tovimar {

class StopSignal {
  public:
    StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~StopSignal() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void request() {
        {
            std::lock_guard lock(mutex_);
            if (requested_.exchange(true)) {
                return;
            }
            if (fd_ >= 0) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
            }
        }
        changed_.notify_all();
    }

    bool requested() const { return requested_.load(); }

    // Sleeps until the stop is requested or `limit` has passed; true when requested.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return requested_.load(); });
    }

    // Readable once the stop is requested; -1 when the system gave no descriptor (then only
    // requested() and wait_for() tell).
    int fd() const { return fd_; }

  private:
    const int fd_;
    std::atomic<bool> requested_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace tovimar
