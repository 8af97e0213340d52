// The cast's first capture: started once per cast start, it sizes the cast from its first picture
// and goes on as the cast's capture, so a screen that sends one picture and then stands still is
// cast, and a capture that fails before its first picture ends the cast at once with its own text.
// After a late pairing, the cast starts with the screen as it is then, or, when that cannot be
// read (a window minimised meanwhile), with the picture it kept.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>

#include "core/capture/x11/testing/x_test_support.hpp"
#include "core/sender/cast_error.hpp"
#include "core/sender/testing/engine_fixture.hpp"

// Last: Xlib's macros (None) would break the headers above.
#include "core/capture/x11/x11_platform.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::green_picture;
using testing::red_picture;

class FirstCapture : public EngineFixture {
  protected:
    // The screen sends what `script` says to the first capture and nothing at all to any later
    // one, as a compositor that sends pictures only on a change does while the screen stands still.
    void screen_shows(FakeCaptureScript script) {
        capture->script(MonitorSource{0}, std::move(script));
        capture->script_later_starts(MonitorSource{0}, FakeCaptureScript());
    }
    // Luma in the middle of the last decoded picture: red is dark (63), green bright (172).
    double middle_luma() const {
        auto seen = receiver.observations();
        return seen.last_picture ? seen.last_picture->mean_yuv(300, 160, 40, 40)[0] : -1;
    }
};

TEST_F(FirstCapture, AStillScreenIsCastFromTheOnePictureItSent) {
    screen_shows(FakeCaptureScript().picture(0ms, red_picture()));
    CastHandle cast = start(config());
    ASSERT_TRUE(log.wait_for<cast_event::Casting>());
    EXPECT_EQ(*log.first<cast_event::Casting>(),
              (cast_event::Casting{"Test Receiver", 640, 360, "h264"}));
    ASSERT_TRUE(wait_decoded(5, 5s)) << "the picture that sized the cast is repeated";
    EXPECT_LT(middle_luma(), 100);
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_GE(result->frames_taken, 1u);
    EXPECT_EQ(capture->started().size(), 1u) << "one cast start, one capture start";
    EXPECT_EQ(capture->running(), 0);
}

TEST_F(FirstCapture, TheNewestPictureFromBeforeTheConnectionIsTheFirstOneCast) {
    // The receiver asks for a pairing code and the person takes a moment to type it; meanwhile the
    // screen changes once and then stands still. The size comes from the first picture.
    screen_shows(FakeCaptureScript().picture(0ms, red_picture()).picture(100ms, green_picture()));
    receiver.update([](test_receiver::Options& o) { o.pair = test_receiver::PairMode::Pin; });
    CastHandle cast = start(config(), [](const std::string& code) {
        std::this_thread::sleep_for(400ms);
        return std::optional<std::string>(code);
    });
    ASSERT_TRUE(log.wait_for<cast_event::Casting>());
    EXPECT_EQ(log.first<cast_event::Casting>()->width, 640u);
    ASSERT_TRUE(wait_decoded(5, 5s));
    EXPECT_GT(middle_luma(), 150) << "the green picture, the newest, is cast";
    request_stop(cast.stop);
    EXPECT_TRUE(join_cast_thread(std::move(cast)).has_value());
    EXPECT_EQ(capture->started().size(), 1u);
}

TEST_F(FirstCapture, ASourceThatClosesDuringTheConnectionIsLostOnceCasting) {
    capture->script(MonitorSource{0}, FakeCaptureScript().picture(0ms, red_picture()).close(100ms));
    receiver.update([](test_receiver::Options& o) { o.pair = test_receiver::PairMode::Pin; });
    CastHandle cast = start(config(), [](const std::string& code) {
        std::this_thread::sleep_for(400ms);
        return std::optional<std::string>(code);
    });
    ASSERT_TRUE(log.wait_for<cast_event::SourceLost>());
    ASSERT_TRUE(wait_decoded(5, 5s)) << "its last picture keeps coming";
    request_stop(cast.stop);
    EXPECT_TRUE(join_cast_thread(std::move(cast)).has_value());
    EXPECT_EQ(capture->started().size(), 1u);
}

TEST_F(FirstCapture, AFailureBeforeTheFirstPictureEndsTheCastAtOnceWithItsText) {
    const CaptureError no_portal =
        CaptureError::failed("the system's screen sharing portal does not answer");
    struct Case {
        const char* name;
        void (*set_up)(FakeCapturePlatform&, const CaptureError&);
    };
    const Case cases[] = {
        {"the start fails",
         [](FakeCapturePlatform& p, const CaptureError& e) { p.fail_start(MonitorSource{0}, e); }},
        {"the capture fails before asking anyone",
         [](FakeCapturePlatform& p, const CaptureError& e) {
             p.script(MonitorSource{0}, FakeCaptureScript().fail(100ms, e));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture = std::make_shared<FakeCapturePlatform>();
        c.set_up(*capture, no_portal);
        CastConfig slow = config();
        slow.timings.first_picture_limit = 60s;  // far beyond the bound below
        const auto began = std::chrono::steady_clock::now();
        CastResult result = join_cast_thread(start(slow));
        EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), make_cast_error("capture", no_portal.display()));
        EXPECT_EQ(log.count<cast_event::Ended>(), 0);
        EXPECT_EQ(capture->running(), 0);
        EXPECT_EQ(capture->started().size(), 1u);
    }
}

// A late pairing on a real screen (X11): the window is red when the cast starts and turns blue
// while the person types the code. Nothing is read meanwhile, and the receiver's first picture is
// the screen as it is once the cast begins: blue, not the red from before the pairing.
TEST_F(FirstCapture, AfterALatePairingTheFirstPictureCastIsTheScreenAsItIsThen) {
    const std::optional<std::string> display = xtest::shared_display();
    if (!display) {
        GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (Xvfb)";
    }
    const std::string title = xtest::unique_title("late pairing");
    auto window = xtest::TestWindow::open(
        *display, {"--title", title, "--color", "ff0000", "--geometry", "320x240+0+0"});
    ASSERT_TRUE(window);
    receiver.update([](test_receiver::Options& o) { o.pair = test_receiver::PairMode::Pin; });
    CastPlatform on_screen = platform();
    on_screen.capture = std::make_shared<X11CapturePlatform>();
    CastHandle cast = start(
        config(WindowSource{title}),
        [&](const std::string& code) {
            EXPECT_TRUE(window->command("color 0000ff"));
            std::this_thread::sleep_for(300ms);
            return std::optional<std::string>(code);
        },
        std::move(on_screen));
    ASSERT_TRUE(wait_decoded(3, 10s));
    const std::optional<test_receiver::Picture> first = receiver.observations().first_picture;
    ASSERT_TRUE(first);
    const std::array<double, 3> yuv = first->mean_yuv(140, 100, 40, 40);
    EXPECT_GT(yuv[1], 200) << "the first picture is not the blue screen (U " << yuv[1] << ", V "
                           << yuv[2] << ")";
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
}

// Waits until `window` on `display` has the map state `state` (IsViewable, IsUnmapped): a window
// manager acts on a request in its own time.
bool wait_for_map_state(const std::string& display, unsigned long window, int state) {
    Display* x = XOpenDisplay(display.c_str());
    if (x == nullptr) {
        return false;
    }
    XWindowAttributes attributes{};
    for (int i = 0; i < 500; ++i) {
        if (XGetWindowAttributes(x, window, &attributes) != 0 && attributes.map_state == state) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(x);
    return attributes.map_state == state;
}

// The same late pairing of a window, but the person changes it and then minimises it (or leaves
// its workspace) while typing the code. X11 reads a window only while it is shown, so the change
// cannot be read once the cast begins: the receiver gets the picture kept from before the pairing
// (red) at once, not nothing; once the window is shown again and changes, that follows.
TEST_F(FirstCapture, AWindowMinimisedDuringALatePairingIsCastFromTheKeptPictureUntilShownAgain) {
    if (!xtest::shared_display()) {
        GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (Xvfb)";
    }
    // Minimising needs a window manager: a server of the test's own, with jwm.
    auto server = xtest::PrivateXServer::start("1280x720x24", true);
    ASSERT_TRUE(server) << "could not start a private Xvfb with jwm";
    const std::string title = xtest::unique_title("minimised while pairing");
    auto window = xtest::TestWindow::open(
        server->name(), {"--title", title, "--color", "ff0000", "--geometry", "320x240+0+0"});
    ASSERT_TRUE(window);
    receiver.update([](test_receiver::Options& o) { o.pair = test_receiver::PairMode::Pin; });
    X11CaptureOptions options;
    options.display_name = server->name();
    CastPlatform on_screen = platform();
    on_screen.capture = std::make_shared<X11CapturePlatform>(options);
    CastHandle cast = start(
        config(WindowSource{title}),
        [&](const std::string& code) {
            EXPECT_TRUE(window->command("color 0000ff"));
            // The capture sees the change (and keeps it for the cast) before the window goes.
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(window->command("iconify"));
            EXPECT_TRUE(wait_for_map_state(server->name(), window->id(), IsUnmapped));
            return std::optional<std::string>(code);
        },
        std::move(on_screen));
    ASSERT_TRUE(log.wait_for<cast_event::Casting>());
    ASSERT_TRUE(wait_decoded(1, 10s)) << "the receiver got no picture";
    const std::optional<test_receiver::Picture> first = receiver.observations().first_picture;
    ASSERT_TRUE(first);
    const std::array<double, 3> kept = first->mean_yuv(140, 100, 40, 40);
    EXPECT_GT(kept[2], 200) << "the first picture is not the kept red one (U " << kept[1] << ", V "
                            << kept[2] << ")";

    ASSERT_TRUE(window->command("map"));
    ASSERT_TRUE(wait_for_map_state(server->name(), window->id(), IsViewable));
    ASSERT_TRUE(window->command("color 00ff00"));
    const auto green = [](const test_receiver::Observations& seen) {
        return seen.last_picture && seen.last_picture->mean_yuv(140, 100, 40, 40)[0] > 140;
    };
    EXPECT_TRUE(receiver.wait_until(green, 10s)) << "the window's newer picture did not follow";
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
}

}  // namespace
}  // namespace tovimar
