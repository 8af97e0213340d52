/*
 * Takes and lets go of the update lock, an flock on one file in the private instance folder:
 * shared for a start of the program, exclusive for the updater. take_update_lock opens the file,
 * then retries a non-blocking flock every 50 ms until it succeeds, the wait runs out, or another
 * error occurs. UpdateLock owns the descriptor and closes it, and with it the lock, when released,
 * moved over or destroyed.
 */
#include "app/shell/update_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/shell/single_instance.hpp"

namespace tovimar::app::shell {

namespace {

constexpr const char* kUpdateLockName = "tovimar-desktop.update.lock";
constexpr std::chrono::milliseconds kRetryStep{50};

}  // namespace

UpdateLock& UpdateLock::operator=(UpdateLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void UpdateLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Result<UpdateLock, std::string> take_update_lock(const std::filesystem::path& folder,
                                                 UpdateLockUse use, std::chrono::milliseconds wait,
                                                 const std::function<void()>& on_wait) {
    if (auto made = make_instance_folder(folder); !made) {
        return unexpected(made.error());
    }
    const auto path = folder / kUpdateLockName;
    // O_NOFOLLOW refuses a symlink at the lock's path, and O_CLOEXEC keeps the descriptor, and so
    // the lock, from passing into a program started through exec.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    // Wrapping the descriptor at once closes it on every early return below.
    UpdateLock lock(fd);
    const int operation = (use == UpdateLockUse::update ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool waiting = false;
    // Polled rather than blocking, so that the wait has its bound.
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return unexpected("cannot lock " + path.string() + ": " + std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A wait that runs out is no error: an unheld lock comes back, and `lock` closes the
            // descriptor.
            return UpdateLock();
        }
        if (!waiting && on_wait) {
            on_wait();
        }
        waiting = true;
        std::this_thread::sleep_for(kRetryStep);
    }
    return lock;
}

}  // namespace tovimar::app::shell
