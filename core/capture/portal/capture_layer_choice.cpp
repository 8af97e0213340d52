#include "core/capture/portal/capture_layer_choice.hpp"

#include <cstdlib>

#include "core/capture/portal/portal_bus.hpp"

namespace tovimar {

CaptureLayerSignals CaptureLayerSignals::from_environment() {
    CaptureLayerSignals signals;
    if (const char* forced = std::getenv("TOVIMAR_CAPTURE")) {
        signals.forced = forced;
    }
    if (const char* type = std::getenv("XDG_SESSION_TYPE")) {
        signals.session_type = type;
    }
    const char* display = std::getenv("WAYLAND_DISPLAY");
    signals.wayland_display = display != nullptr && *display != '\0';
    return signals;
}

CaptureLayer choose_capture_layer(const CaptureLayerSignals& signals,
                                  const ScreencastProbe& probe) {
    if (signals.forced == "x11") {
        return CaptureLayer::X11;
    }
    if (signals.forced == "portal") {
        return CaptureLayer::Portal;
    }
    const bool wayland = signals.session_type == "wayland" || signals.wayland_display;
    if (!wayland || !probe) {
        return CaptureLayer::X11;
    }
    return probe() ? CaptureLayer::Portal : CaptureLayer::X11;
}

std::optional<std::uint32_t> probe_screencast_portal() {
    auto bus = PortalBus::connect(nullptr);
    if (!bus) {
        return std::nullopt;
    }
    return (*bus)->screencast_version();
}

}  // namespace tovimar
