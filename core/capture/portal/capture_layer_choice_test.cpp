#include "core/capture/portal/capture_layer_choice.hpp"

#include <gtest/gtest.h>

namespace tovimar {
namespace {

TEST(CaptureLayerChoice, WaylandWithAScreencastPortalTakesThePortalEverythingElseX11) {
    struct Case {
        const char* what;
        CaptureLayerSignals signals;
        std::optional<std::uint32_t> portal;  // the probe's answer
        CaptureLayer expected;
        bool probed;
    };
    const Case cases[] = {
        {"X11 session", {std::nullopt, "x11", false}, 4, CaptureLayer::X11, false},
        {"no session type, no Wayland display",
         {std::nullopt, "", false},
         4,
         CaptureLayer::X11,
         false},
        {"Wayland session with the portal",
         {std::nullopt, "wayland", false},
         4,
         CaptureLayer::Portal,
         true},
        {"only a Wayland display", {std::nullopt, "", true}, 1, CaptureLayer::Portal, true},
        {"tty type but a Wayland display",
         {std::nullopt, "tty", true},
         4,
         CaptureLayer::Portal,
         true},
        {"Wayland without the portal",
         {std::nullopt, "wayland", true},
         std::nullopt,
         CaptureLayer::X11,
         true},
        {"forced X11 on Wayland", {"x11", "wayland", true}, 4, CaptureLayer::X11, false},
        {"forced portal on X11",
         {"portal", "x11", false},
         std::nullopt,
         CaptureLayer::Portal,
         false},
        {"an unknown force is ignored",
         {"pipewire", "wayland", false},
         4,
         CaptureLayer::Portal,
         true},
        {"an empty force is ignored", {"", "x11", false}, 4, CaptureLayer::X11, false},
    };
    for (const Case& c : cases) {
        bool probed = false;
        const ScreencastProbe probe = [&] {
            probed = true;
            return c.portal;
        };
        EXPECT_EQ(choose_capture_layer(c.signals, probe), c.expected) << c.what;
        EXPECT_EQ(probed, c.probed) << c.what;
    }
}

TEST(CaptureLayerChoice, WithoutAProbeWaylandStaysOnX11) {
    EXPECT_EQ(choose_capture_layer({std::nullopt, "wayland", true}, nullptr), CaptureLayer::X11);
}

}  // namespace
}  // namespace tovimar
