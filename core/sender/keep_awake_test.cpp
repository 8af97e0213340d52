// The keep-awake locks of a real cast, on real services: logind's "idle:sleep" inhibitor (logind
// played by a double on a bus of the test's own) is asked for once the cast streams and let go of
// when it ends, however it ends; the X screen saver of an X server of the test's own does not
// start while the cast runs, and starts again after it. Neither a system bus that has hung nor an X
// server that goes away during the cast holds the cast up or takes the program down.
#include <gtest/gtest.h>

#include <future>
#include <string_view>
#include <system_error>

#include "core/sender/cast_error.hpp"
#include "core/sender/testing/desktop_buses.hpp"
#include "core/sender/testing/engine_fixture.hpp"

// Last: Xlib's macros (None, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::PrivateBus;
using testing::red_picture;
using testing::ScopedVariable;
using testing::ServiceDouble;

constexpr const char* kInhibitorAsked =
    "inhibit idle:sleep|Tovimar Desktop|Casting the screen to a receiver|block";

class KeepAwakeOnRealServices : public EngineFixture {
  protected:
    // The cast's platform with the real keep-awake locks.
    CastPlatform awake_platform() const {
        CastPlatform p = platform();
        p.keep_awake = [] { return keep_system_awake(); };
        return p;
    }
    // An address where no bus is.
    std::string no_bus() const { return "unix:path=" + (folder.path() / "no-bus").string(); }
};

TEST_F(KeepAwakeOnRealServices, TheInhibitorIsHeldForTheWholeCastHoweverItEnds) {
    std::unique_ptr<PrivateBus> bus = PrivateBus::start(PrivateBus::Kind::System);
    ASSERT_TRUE(bus) << "dbus-daemon did not start";
    ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus->address());
    ScopedVariable no_display("DISPLAY", std::nullopt);

    struct Ending {
        const char* name;
        FakeCaptureScript screen;
        // Whether the test stops the cast (else it ends by itself).
        bool stopped;
        // The thread that cannot be started, if any.
        const char* failing_thread;
        const char* error_kind;  // nullptr: the cast ends well
    };
    const CaptureError broken(CaptureError::Kind::Failed, "the screen went away");
    const std::vector<Ending> endings{
        {"stopped", FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()), true, nullptr,
         nullptr},
        {"the capture fails",
         FakeCaptureScript().pictures(0ms, 20ms, 20, red_picture()).fail(500ms, broken), false,
         nullptr, "capture"},
        {"a thread cannot start", FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()),
         false, "tovimar-network", "other"},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        std::unique_ptr<ServiceDouble> logind = ServiceDouble::start(*bus, {"logind"});
        ASSERT_TRUE(logind) << "the logind double did not start";
        capture->script(MonitorSource{0}, ending.screen);
        CastPlatform with = awake_platform();
        if (ending.failing_thread != nullptr) {
            with.start_thread = [failing = ending.failing_thread](const char* name,
                                                                  std::function<void()> run) {
                if (std::string_view(name) == failing) {
                    throw std::system_error(
                        std::make_error_code(std::errc::resource_unavailable_try_again));
                }
                return std::thread(std::move(run));
            };
        }
        CastHandle cast = start(config(), nullptr, with);
        EXPECT_EQ(logind->wait_for("inhibit "), kInhibitorAsked);
        if (ending.stopped) {
            ASSERT_TRUE(wait_decoded(5));
            EXPECT_FALSE(logind->wait_for("released", 100ms)) << "let go of while casting";
            request_stop(cast.stop);
        }
        CastResult result = join_cast_thread(std::move(cast));
        if (ending.error_kind != nullptr) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, ending.error_kind);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        }
        EXPECT_EQ(logind->wait_for("released "), "released idle:sleep");
        EXPECT_FALSE(logind->wait_for("inhibit ", 0ms)) << "asked for more than once";
    }
}

TEST_F(KeepAwakeOnRealServices, TheCastGoesOnWithoutLogind) {
    // Keeping awake is a comfort: a system bus without logind, or with a logind that has hung,
    // costs the cast nothing.
    std::unique_ptr<PrivateBus> bus = PrivateBus::start(PrivateBus::Kind::System);
    ASSERT_TRUE(bus) << "dbus-daemon did not start";
    ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus->address());
    ScopedVariable no_display("DISPLAY", std::nullopt);
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    for (const bool hung_logind : {false, true}) {
        SCOPED_TRACE(hung_logind ? "a hung logind" : "no logind");
        std::unique_ptr<ServiceDouble> logind;
        if (hung_logind) {
            logind = ServiceDouble::start(*bus, {"logind", "--silent"});
            ASSERT_TRUE(logind) << "the logind double did not start";
        }
        CastHandle cast = start(config(), nullptr, awake_platform());
        ASSERT_TRUE(log.wait_for<cast_event::Bitrate>());
        const int before = decoded();
        ASSERT_TRUE(wait_decoded(before + 5));
        request_stop(cast.stop);
        CastResult result = join_cast_thread(std::move(cast));
        EXPECT_TRUE(result.has_value()) << result.error().message;
        log.clear();
    }
}

TEST_F(KeepAwakeOnRealServices, AHungSystemBusDoesNotHoldUpTheLocks) {
    std::unique_ptr<PrivateBus> bus = PrivateBus::start(PrivateBus::Kind::System);
    ASSERT_TRUE(bus) << "dbus-daemon did not start";
    bus->hang();
    ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus->address());
    ScopedVariable no_display("DISPLAY", std::nullopt);
    auto taking = std::async(std::launch::async, [] { return keep_system_awake(); });
    // The bus's own answer is waited for a second at most; a minute would be a hang.
    ASSERT_EQ(taking.wait_for(10s), std::future_status::ready) << "the locks waited for the bus";
    EXPECT_TRUE(taking.get());
}

// The X screen saver's state on `display` as its server reports it.
XScreenSaverInfo saver_state(Display* display) {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info);
    return info;
}

// Waits until `condition` holds on the screen saver's state; false when `limit` passed first.
template <class Condition>
bool wait_for_saver(Display* display, Condition condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition(saver_state(display))) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(KeepAwakeOnRealServices, TheScreenSaverDoesNotStartWhileTheCastRuns) {
    std::unique_ptr<xtest::PrivateXServer> server = xtest::PrivateXServer::start("640x480x24");
    ASSERT_TRUE(server) << "Xvfb did not start";
    ScopedVariable display_name("DISPLAY", server->name());
    ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", no_bus());
    Display* display = XOpenDisplay(server->name().c_str());
    ASSERT_NE(display, nullptr);
    int event_base = 0;
    int error_base = 0;
    ASSERT_TRUE(XScreenSaverQueryExtension(display, &event_base, &error_base));
    // The saver starts after one second without input (Xvfb has none).
    constexpr int kSaverAfterSeconds = 1;
    XSetScreenSaver(display, kSaverAfterSeconds, 0, DontPreferBlanking, AllowExposures);
    XSync(display, False);

    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    CastHandle cast = start(config(), nullptr, awake_platform());
    // The locks are taken between Casting and the first Bitrate.
    ASSERT_TRUE(log.wait_for<cast_event::Bitrate>());
    // What the saver did before is forgotten; from here the server counts idle time afresh.
    XForceScreenSaver(display, ScreenSaverReset);
    XSync(display, False);
    ASSERT_TRUE(wait_for_saver(
        display, [](const XScreenSaverInfo& s) { return s.idle > 3 * kSaverAfterSeconds * 1000; },
        20s));
    EXPECT_EQ(saver_state(display).state, ScreenSaverOff) << "the saver started during the cast";

    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_TRUE(wait_for_saver(
        display, [](const XScreenSaverInfo& s) { return s.state == ScreenSaverOn; }, 20s))
        << "the saver did not start again after the cast";
    XCloseDisplay(display);
}

TEST_F(KeepAwakeOnRealServices, AnXServerThatGoesAwayDuringTheCastDoesNotEndTheProgram) {
    // Letting the screen saver go again talks to a server that is no longer there; Xlib's own
    // answer to a lost connection is to end the process, this test's with it.
    std::unique_ptr<xtest::PrivateXServer> server = xtest::PrivateXServer::start("640x480x24");
    ASSERT_TRUE(server) << "Xvfb did not start";
    ScopedVariable display_name("DISPLAY", server->name());
    ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", no_bus());
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    CastHandle cast = start(config(), nullptr, awake_platform());
    ASSERT_TRUE(log.wait_for<cast_event::Bitrate>());
    server.reset();
    ASSERT_TRUE(wait_decoded(decoded() + 3));
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    EXPECT_TRUE(result.has_value()) << result.error().message;
}

}  // namespace
}  // namespace tovimar
