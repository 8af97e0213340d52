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

TEST(CaptureLayerChoice, OnlyAChoiceMadeWithoutThePortalsAnswerIsOpen) {
    struct Case {
        const char* what;
        CaptureLayerSignals signals;
        std::optional<std::uint32_t> portal;
        CaptureLayer expected;
        bool final;
    };
    const Case cases[] = {
        {"X11 session", {std::nullopt, "x11", false, true}, std::nullopt, CaptureLayer::X11, true},
        {"forced X11", {"x11", "wayland", true, true}, std::nullopt, CaptureLayer::X11, true},
        {"Wayland, the portal answers",
         {std::nullopt, "wayland", true, true},
         5,
         CaptureLayer::Portal,
         true},
        {"Wayland, no answer, XWayland there",
         {std::nullopt, "wayland", true, true},
         std::nullopt,
         CaptureLayer::X11,
         false},
        // Nothing X11 could read: the portal's own text is what the person gets.
        {"Wayland, no answer, no X display",
         {std::nullopt, "wayland", true, false},
         std::nullopt,
         CaptureLayer::Portal,
         false},
    };
    for (const Case& c : cases) {
        const CaptureLayerChoice choice =
            choose_capture_layer_once(c.signals, [&] { return c.portal; });
        EXPECT_EQ(choice.layer, c.expected) << c.what;
        EXPECT_EQ(choice.final, c.final) << c.what;
    }
}

// A portal that starts late at login: the first choices find no answer, a later one does, and from
// then on the portal stays without being asked again.
TEST(CaptureLayerChoice, APortalThatStartsLateIsTakenAtTheNextChoice) {
    using namespace std::chrono_literals;
    std::chrono::steady_clock::time_point now{};
    std::optional<std::uint32_t> answer;
    int probes = 0;
    CaptureLayerChooser chooser(
        [] {
            return CaptureLayerSignals{std::nullopt, "wayland", true, true};
        },
        [&] {
            ++probes;
            return answer;
        },
        2000ms, [&] { return now; });

    EXPECT_EQ(chooser.current(), CaptureLayer::X11);
    EXPECT_EQ(chooser.current(), CaptureLayer::X11);
    EXPECT_EQ(probes, 1) << "the calls of one source list share one probe";

    answer = 4;  // the portal is up now
    now += 1999ms;
    EXPECT_EQ(chooser.current(), CaptureLayer::X11);
    EXPECT_EQ(probes, 1);
    now += 1ms;
    EXPECT_EQ(chooser.current(), CaptureLayer::Portal);
    EXPECT_EQ(probes, 2);

    answer.reset();  // a portal that went away later is the capture's failure, not a new choice
    now += 1h;
    EXPECT_EQ(chooser.current(), CaptureLayer::Portal);
    EXPECT_EQ(probes, 2);
}

TEST(CaptureLayerChoice, AFinalChoiceIsNeverMadeAgain) {
    int probes = 0;
    std::chrono::steady_clock::time_point now{};
    CaptureLayerChooser chooser(
        [] {
            return CaptureLayerSignals{std::nullopt, "x11", false, true};
        },
        [&] {
            ++probes;
            return std::optional<std::uint32_t>();
        },
        std::chrono::milliseconds(0), [&] { return now; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chooser.current(), CaptureLayer::X11);
        now += std::chrono::hours(1);
    }
    EXPECT_EQ(probes, 0);
}

}  // namespace
}  // namespace tovimar
