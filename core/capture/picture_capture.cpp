/*
 * Implements the capture handler that carries one capture's flags and sink, the platform layer
 * chosen for the whole process, and the NotFound texts. take_from moves the flags out of the
 * engine's locked slot once. deliver then forwards each picture to the sink and raises the stop
 * flag on a Stop answer, and on_closed ends the capture. default_capture_platform builds one
 * chooser and both layers as function statics at its first call, and at each call returns
 * whichever layer the chooser names.
 */
#include "core/capture/picture_capture.hpp"

#include <utility>

#include "core/capture/portal/capture_layer_choice.hpp"
#include "core/capture/portal/portal_platform.hpp"
#include "core/capture/x11/x11_platform.hpp"

namespace tovimar {

Result<CaptureHandler, CaptureError> CaptureHandler::take_from(CaptureFlagsSlot& slot) {
    std::optional<CaptureFlags> taken;
    {
        std::lock_guard lock(slot.mutex);
        // Swapping leaves the slot empty, so a second take_from on the same slot finds nothing and
        // fails.
        taken.swap(slot.flags);
    }
    // The handler dereferences sink, closed and stop without checks, so it is only made when all
    // three are present; readiness may be null.
    if (!taken || !taken->sink || !taken->closed || !taken->stop) {
        return unexpected(CaptureError::failed("capture flags missing"));
    }
    return CaptureHandler(std::move(*taken));
}

SinkAnswer CaptureHandler::deliver(const std::uint8_t* data, std::uint32_t row_pitch,
                                   std::uint32_t width, std::uint32_t height,
                                   std::optional<FrameTiming> timing) {
    const auto now = std::chrono::steady_clock::now();
    FrameView view;
    view.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - flags_.start);
    view.timing = timing.value_or(FrameTiming{now, now, now});
    view.data = data;
    // Example: a 512-byte pitch, width 100 and height 50 give len 512 × 49 + 400 = 25488; height 0
    // gives 0, so height - 1 never wraps.
    view.row_pitch = row_pitch;
    // Up to the last row's last pixel: a part of a larger picture (a window cropped from the
    // screen's buffer) may end where the buffer ends, with no padding after its last row.
    view.len = height == 0
                   ? 0
                   : static_cast<std::size_t>(row_pitch) * (height - 1) + std::size_t{width} * 4;
    view.width = width;
    view.height = height;
    const SinkAnswer answer = flags_.sink(view);
    if (answer == SinkAnswer::Stop) {
        flags_.stop->exchange(true);
    }
    return answer;
}

void CaptureHandler::on_closed() {
    kept_change_unreadable();
    // closed is set before stop, so an engine that sees stop and then reads closed finds it
    // already true.
    flags_.closed->exchange(true);
    flags_.stop->exchange(true);
}

CapturePlatform& default_capture_platform(const std::function<bool()>& stopped) {
    static CaptureLayerChooser chooser(&CaptureLayerSignals::from_environment,
                                       &probe_screencast_portal);
    static PortalCapturePlatform portal;
    static X11CapturePlatform x11;
    // The chooser is asked at every call, so a provisional choice can turn into the portal at a
    // later call.
    return chooser.current(stopped) == CaptureLayer::Portal ? static_cast<CapturePlatform&>(portal)
                                                            : x11;
}

std::string monitor_not_found_text(std::uint32_t index) {
    return "monitor " + std::to_string(index);
}

std::string window_not_found_text(std::string_view title_part) {
    return "window containing \"" + std::string(title_part) + "\"";
}

}  // namespace tovimar
