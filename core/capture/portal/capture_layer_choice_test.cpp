/*
 * These tests run the layer choice on made-up signals, with a probe lambda that records whether it
 * was asked and what it answers. The chooser tests swap the clock for a variable they move by
 * hand, so the retry interval is checked without real waiting. The hang test blocks the probe on a
 * promise and ends the caller's wait through an atomic flag.
 */
#include "core/capture/portal/capture_layer_choice.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace tovimar {
namespace {

TEST(CaptureLayerChoice, WaylandWithAScreencastPortalTakesThePortalEverythingElseX11) {
    // Each case's signals are {forced, session_type, wayland_display}; x_display keeps its default
    // of true, so a Wayland session with no portal answer falls back to X11.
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
        // A new probe is made for each case and writes `probed` by reference, so the flag reports
        // only this case's call.
        const ScreencastProbe probe = [&] {
            probed = true;
            return c.portal;
        };
        EXPECT_EQ(choose_capture_layer(c.signals, probe), c.expected) << c.what;
        // A probe that stays unasked in forced and non-Wayland cases shows it is only consulted in
        // a Wayland session that forces nothing.
        EXPECT_EQ(probed, c.probed) << c.what;
    }
}

TEST(CaptureLayerChoice, WithoutAProbeWaylandStaysOnX11) {
    // A null probe must be treated as no answer: with x_display at its default of true, the choice
    // stays on X11.
    EXPECT_EQ(choose_capture_layer({std::nullopt, "wayland", true}, nullptr), CaptureLayer::X11);
}

TEST(CaptureLayerChoice, OnlyAChoiceMadeWithoutThePortalsAnswerIsOpen) {
    struct Case {
        const char* what;
        CaptureLayerSignals signals;
        std::optional<std::uint32_t> portal;
        CaptureLayer expected;
        // Expected false only where a Wayland session got no answer, since only that choice may
        // change later; the fourth signal field is x_display.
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
    // Starts at the clock's epoch and moves only when the test adds to it, so every interval here
    // is exact.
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
    // Same instant as the first call, well inside the 2000ms interval: the open X11 choice is
    // reused without a second probe.
    EXPECT_EQ(chooser.current(), CaptureLayer::X11);
    EXPECT_EQ(probes, 1) << "the calls of one source list share one probe";

    answer = 4;  // the portal is up now
    // 1999ms after the first probe is still inside the interval, so the portal's new answer goes
    // unseen; 1ms later the interval has passed, a probe runs, and the choice becomes final.
    now += 1999ms;
    EXPECT_EQ(chooser.current(), CaptureLayer::X11);
    EXPECT_EQ(probes, 1);
    now += 1ms;
    EXPECT_EQ(chooser.current(), CaptureLayer::Portal);
    EXPECT_EQ(probes, 2);

    answer.reset();  // a portal that went away later is the capture's failure, not a new choice
    // An hour on, the final Portal choice stands with no new probe, even though the portal now
    // gives no answer.
    now += 1h;
    EXPECT_EQ(chooser.current(), CaptureLayer::Portal);
    EXPECT_EQ(probes, 2);
}

// A portal that hangs: the caller that gives up (a stop during the cast's start) returns at once
// with the layer taken without an answer; the probe goes on, and its answer is the next call's.
TEST(CaptureLayerChoice, AStopEndsTheWaitForAPortalThatHangs) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        bool x_display;
        // The layer a caller gets when it gives up before the probe answers: X11 when XWayland is
        // there, Portal when no X display exists.
        CaptureLayer while_unanswered;
    };
    const Case cases[] = {
        {"XWayland", true, CaptureLayer::X11},
        {"no X display", false, CaptureLayer::Portal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The gate and the counter live behind shared pointers and are captured by value, because
        // the probe's thread keeps running after the caller gives up.
        auto gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = gate->get_future().share();
        auto probes = std::make_shared<std::atomic<int>>(0);
        CaptureLayerChooser chooser(
            [&] {
                return CaptureLayerSignals{std::nullopt, "wayland", true, c.x_display};
            },
            [opened, probes] {
                probes->fetch_add(1);
                opened.wait();  // the portal answers only once the gate opens
                return std::optional<std::uint32_t>(4);
            });
        std::atomic<bool> stop{false};
        auto waiting = std::async(std::launch::async,
                                  [&] { return chooser.current([&] { return stop.load(); }); });
        // Times out after 300ms, which shows current() blocks while the probe hangs.
        EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "waits for the answer";
        stop = true;
        // A wide limit: the stop is checked every few milliseconds, so it should end the wait
        // almost at once.
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the stop did not end it";
        EXPECT_EQ(waiting.get(), c.while_unanswered);

        gate->set_value();
        // This call gets the answer from the probe already started, waiting for it if it is still
        // running, so the counter below stays at one.
        EXPECT_EQ(chooser.current(), CaptureLayer::Portal) << "the answer is the next call's";
        EXPECT_EQ(probes->load(), 1) << "one probe for both calls";
    }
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
