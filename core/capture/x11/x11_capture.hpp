// One X11 capture on a thread of its own, as the cast engine starts and stops it.
//
// The thread runs an `X11CaptureLoop` until the engine stops it, the sink refuses pictures, the
// item closes or the capture fails; `stop` wakes the thread at once (an eventfd beside the X
// connection) and waits for it. The loop, and with it the X connection, ends on that thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "core/capture/capture_outcome.hpp"
#include "core/capture/picture_capture.hpp"
#include "core/capture/x11/x11_capture_loop.hpp"

namespace tovimar {

class X11Capture final : public RunningCapture {
  public:
    static Result<std::unique_ptr<X11Capture>, CaptureError> start(
        std::unique_ptr<X11CaptureLoop> loop);
    ~X11Capture() override;

    void stop() override;
    bool ended() const override { return outcome_.ended(); }
    std::optional<CaptureError> failure() const override { return outcome_.failure(); }

  private:
    explicit X11Capture(int wake_fd) : wake_fd_(wake_fd) {}

    int wake_fd_;
    std::atomic<bool> stop_{false};
    CaptureOutcome outcome_;
    std::thread thread_;
};

}  // namespace tovimar
