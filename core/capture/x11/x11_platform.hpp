// The capture platform of an X11 desktop: monitor and window lists, and captures of either.
//
// Every call opens its own connection to the X server, so the platform holds no X state and may
// be used from any thread at once. Sources resolve the way the lists show them: a monitor index
// into `read_monitors`' order, a window text through `first_window_containing` over
// `enumerate_windows` (the same rule `find_window_process` uses, so a cast's picture and sound
// come from the same window).
#pragma once

#include "core/capture/picture_capture.hpp"
#include "core/capture/x11/x11_capture_loop.hpp"

namespace tovimar {

class X11CapturePlatform final : public CapturePlatform {
  public:
    explicit X11CapturePlatform(X11CaptureOptions options = {}) : options_(std::move(options)) {}

    Result<std::vector<std::string>, CaptureError> list_monitors() override;
    Result<std::vector<std::string>, CaptureError> list_windows() override;
    std::optional<std::uint32_t> find_window_process(std::string_view title_part) override;
    Result<std::unique_ptr<RunningCapture>, CaptureError> start_capture(
        const CaptureSource& source, CaptureFlagsSlot& slot,
        const CaptureSettings& settings) override;

  private:
    X11CaptureOptions options_;
};

}  // namespace tovimar
