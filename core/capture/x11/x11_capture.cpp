/*
 * Runs an X11 capture loop on a thread of its own. The thread and the stopping code share the stop
 * flag and the nonblocking eventfd, and the thread records the loop's result in the outcome.
 */
#include "core/capture/x11/x11_capture.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/common/signal_stack.hpp"

namespace tovimar {

Result<std::unique_ptr<X11Capture>, CaptureError> X11Capture::start(
    std::unique_ptr<X11CaptureLoop> loop) {
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        return unexpected(CaptureError::failed(std::string("eventfd: ") + std::strerror(errno)));
    }
    std::unique_ptr<X11Capture> capture(new X11Capture(wake_fd));
    // The thread holds a plain pointer to the capture, which stays valid because the destructor
    // joins the thread before any member is destroyed.
    X11Capture* self = capture.get();
    try {
        capture->thread_ = std::thread([self, loop = std::move(loop)]() mutable {
            const ThreadSignalStack signal_stack;
            std::optional<CaptureError> failure = loop->run(self->stop_, self->wake_fd_);
            loop.reset();  // closes the X connection on this thread
            self->outcome_.finish(std::move(failure));
        });
    } catch (const std::system_error& error) {
        // The capture is destroyed on this return: there is no thread to join, and the eventfd is
        // closed.
        return unexpected(CaptureError::failed(std::string("capture thread: ") + error.what()));
    }
    return capture;
}

X11Capture::~X11Capture() {
    stop();
    close(wake_fd_);
}

void X11Capture::stop() {
    stop_.store(true);
    const std::uint64_t one = 1;
    // Any count in the eventfd wakes the loop's poll. The stop flag is set first, so a failed
    // write changes nothing.
    [[maybe_unused]] const auto ignored = write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace tovimar
