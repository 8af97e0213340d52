// The capture platform of a Wayland desktop: the system's ScreenCast portal chooses what is shared.
//
// There are no lists to pick from (both are empty and `system_picker` is true): a monitor source
// stands for whatever the person shares in the system's dialog, or the choice remembered from an
// earlier cast (the settings' share token file); `MonitorSource::choose_again` asks anew. A window
// source names nothing here. Nothing is known about windows' processes, so a cast's sound is the
// whole system's.
#pragma once

#include "core/capture/picture_capture.hpp"

namespace tovimar {

class PortalCapturePlatform final : public CapturePlatform {
  public:
    Result<std::vector<std::string>, CaptureError> list_monitors() override;
    Result<std::vector<std::string>, CaptureError> list_windows() override;
    std::optional<std::uint32_t> find_window_process(std::string_view title_part) override;
    bool system_picker() const override { return true; }
    Result<std::unique_ptr<RunningCapture>, CaptureError> start_capture(
        const CaptureSource& source, CaptureFlagsSlot& slot,
        const CaptureSettings& settings) override;
};

}  // namespace tovimar
