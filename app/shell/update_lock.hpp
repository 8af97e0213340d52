// The lock that keeps starts of the program and an update apart.
//
// The updater holds "tovimar-desktop.update.lock" in the instance folder (single_instance.hpp)
// exclusively from its own start, while the old program still quits, until the new program has
// signed that it runs or the old one is back. Every start of the program takes it shared before
// it looks at the single-instance lock, waiting while an update holds it, and lets it go once it
// owns the instance or has handed over. So a start never goes ahead from an installation that is
// being swapped, and the updater, once it holds the lock and finds the instance free, knows that
// no copy of the program runs from the installation until it lets go. The kernel drops the lock
// when its holder ends, however it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/common/result.hpp"

namespace tovimar::app::shell {

// One hold of the lock; let go when released or destroyed.
class UpdateLock {
  public:
    UpdateLock() = default;
    explicit UpdateLock(int fd) : fd_(fd) {}
    ~UpdateLock() { release(); }
    UpdateLock(UpdateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UpdateLock& operator=(UpdateLock&& other) noexcept;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    bool held() const { return fd_ >= 0; }
    void release();

  private:
    int fd_ = -1;
};

enum class UpdateLockUse {
    start,   // shared: a start of the program
    update,  // exclusive: the updater
};

// Takes the lock in `folder` (made as the private instance folder when missing), waiting at most
// `wait` while the other side holds it; `on_wait` is called once when the wait begins. A lock that
// is not held means the time ran out; the error text says why the lock cannot be taken at all.
Result<UpdateLock, std::string> take_update_lock(const std::filesystem::path& folder,
                                                 UpdateLockUse use, std::chrono::milliseconds wait,
                                                 const std::function<void()>& on_wait = {});

}  // namespace tovimar::app::shell
