/*
 * Starts captures through the portal: the lists stay empty and no window's process is known, so
 * start_capture is the only working path, turning a monitor source into a PortalCapture whose
 * request copies the settings it uses.
 */
#include "core/capture/portal/portal_platform.hpp"

#include "core/capture/portal/portal_capture.hpp"

namespace tovimar {

Result<std::vector<std::string>, CaptureError> PortalCapturePlatform::list_monitors() {
    return std::vector<std::string>{};
}

Result<std::vector<std::string>, CaptureError> PortalCapturePlatform::list_windows() {
    return std::vector<std::string>{};
}

std::optional<std::uint32_t> PortalCapturePlatform::find_window_process(std::string_view) {
    return std::nullopt;
}

Result<std::unique_ptr<RunningCapture>, CaptureError> PortalCapturePlatform::start_capture(
    const CaptureSource& source, CaptureFlagsSlot& slot, const CaptureSettings& settings) {
    const auto* monitor = std::get_if<MonitorSource>(&source);
    // A window source is answered as not found, naming its title part, since the portal shares
    // only what the person picks.
    if (monitor == nullptr) {
        return unexpected(CaptureError::not_found(
            window_not_found_text(std::get<WindowSource>(source).title_part)));
    }
    // Taking the handler out of the slot comes first; its failure ends the call before any portal
    // work starts.
    auto handler = CaptureHandler::take_from(slot);
    if (!handler) {
        return unexpected(std::move(handler).error());
    }
    PortalCaptureRequest request;
    request.choose_again = monitor->choose_again;
    request.draw_cursor = settings.draw_cursor;
    request.share_token_file = settings.share_token_file;
    request.frame_interval = settings.frame_interval;
    // Returns at once, so a dialog that waits never blocks this call.
    auto capture = PortalCapture::start(std::move(*handler), std::move(request));
    if (!capture) {
        return unexpected(std::move(capture).error());
    }
    return std::unique_ptr<RunningCapture>(std::move(*capture));
}

}  // namespace tovimar
