// The platform's screen-lock probe on real buses of the test's own, with logind and the screen
// saver service played by doubles: logind's LockedHint of our session is the answer where logind
// knows our session, the screen saver's GetActive where it does not, and "unlocked" where neither
// answers, without waiting long for services that are missing or have hung. In a real cast, the
// changes of the hint reach the application as ScreenLocked events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "core/sender/lock_watch.hpp"
#include "core/sender/testing/desktop_buses.hpp"
#include "core/sender/testing/engine_fixture.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::PrivateBus;
using testing::red_picture;
using testing::ScopedVariable;
using testing::ServiceDouble;

// A probe that has not answered by then waits on a service: each call gives up after a second.
constexpr auto kHungProbe = 10s;

class ScreenLockProbeOnRealBuses : public EngineFixture {
  protected:
    void SetUp() override {
        system_bus_ = PrivateBus::start(PrivateBus::Kind::System);
        session_bus_ = PrivateBus::start(PrivateBus::Kind::Session);
        ASSERT_TRUE(system_bus_ && session_bus_) << "dbus-daemon did not start";
        system_variable_.emplace("DBUS_SYSTEM_BUS_ADDRESS", system_bus_->address());
        session_variable_.emplace("DBUS_SESSION_BUS_ADDRESS", session_bus_->address());
    }

    // What a fresh probe says, asked on a thread of its own; nothing when it hung.
    static std::optional<bool> probe_answer() {
        auto answer = std::async(std::launch::async,
                                 [] { return make_platform_screen_lock_probe()->locked(); });
        if (answer.wait_for(kHungProbe) != std::future_status::ready) {
            return std::nullopt;
        }
        return answer.get();
    }

    std::unique_ptr<PrivateBus> system_bus_;
    std::unique_ptr<PrivateBus> session_bus_;
    std::optional<ScopedVariable> system_variable_;
    std::optional<ScopedVariable> session_variable_;
};

TEST_F(ScreenLockProbeOnRealBuses, AnswersFromLogindThenTheScreenSaverThenUnlocked) {
    struct Case {
        const char* name;
        std::vector<std::string> logind;       // the double's arguments; empty: no logind
        std::vector<std::string> screensaver;  // the same for the screen saver
        bool locked;
    };
    const std::vector<Case> cases{
        {"logind says locked", {"logind", "--locked"}, {}, true},
        {"logind says unlocked", {"logind"}, {}, false},
        {"logind's answer comes first", {"logind"}, {"screensaver", "--active"}, false},
        {"logind's locked comes first", {"logind", "--locked"}, {"screensaver"}, true},
        {"logind without our session",
         {"logind", "--locked", "--no-session"},
         {"screensaver"},
         false},
        {"logind without our session, saver on",
         {"logind", "--no-session"},
         {"screensaver", "--active"},
         true},
        {"only the screen saver, on", {}, {"screensaver", "--active"}, true},
        {"only the screen saver, off", {}, {"screensaver"}, false},
        {"neither service", {}, {}, false},
        {"both hung", {"logind", "--silent"}, {"screensaver", "--silent"}, false},
        {"logind hung, saver on", {"logind", "--silent"}, {"screensaver", "--active"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ServiceDouble> logind;
        std::unique_ptr<ServiceDouble> screensaver;
        if (!c.logind.empty()) {
            logind = ServiceDouble::start(*system_bus_, c.logind);
            ASSERT_TRUE(logind) << "the logind double did not start";
        }
        if (!c.screensaver.empty()) {
            screensaver = ServiceDouble::start(*session_bus_, c.screensaver);
            ASSERT_TRUE(screensaver) << "the screen saver double did not start";
        }
        EXPECT_EQ(probe_answer(), std::optional<bool>(c.locked));
        if (logind && c.logind.back() != "--silent") {
            // The session asked for is our own.
            EXPECT_EQ(logind->wait_for("session-by-pid "),
                      "session-by-pid " + std::to_string(getpid()));
        }
    }
}

TEST_F(ScreenLockProbeOnRealBuses, MissingOrHungBusesAreNotWaitedFor) {
    // A bus that is not there gives no answer at once; one that has hung (its daemon stopped: the
    // system still takes connections to its socket, nothing answers) gives none after a second.
    // Either way the other bus is still asked. The screen saver, when reachable, says "locked".
    const std::string nowhere = "unix:path=" + (folder.path() / "no-bus").string();
    struct Case {
        const char* name;
        bool system_there;
        bool session_there;  // and so the answer: locked
        bool hang_system;
    };
    for (const Case& c :
         {Case{"no buses at all", false, false, false},
          Case{"a hung system bus, no session bus", true, false, true},
          Case{"a hung system bus, the saver on the session bus", true, true, true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PrivateBus> system = PrivateBus::start(PrivateBus::Kind::System);
        ASSERT_TRUE(system) << "dbus-daemon did not start";
        std::unique_ptr<ServiceDouble> screensaver =
            ServiceDouble::start(*session_bus_, {"screensaver", "--active"});
        ASSERT_TRUE(screensaver) << "the screen saver double did not start";
        if (c.hang_system) {
            system->hang();
        }
        ScopedVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS",
                                  c.system_there ? system->address() : nowhere);
        ScopedVariable session_bus("DBUS_SESSION_BUS_ADDRESS",
                                   c.session_there ? session_bus_->address() : nowhere);
        EXPECT_EQ(probe_answer(), std::optional<bool>(c.session_there));
    }
}

TEST_F(ScreenLockProbeOnRealBuses, TheCastIsToldWhenLogindLocksAndUnlocksTheSession) {
    std::unique_ptr<ServiceDouble> logind = ServiceDouble::start(*system_bus_, {"logind"});
    ASSERT_TRUE(logind) << "the logind double did not start";
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    CastPlatform with = platform();
    with.screen_lock = [] { return make_platform_screen_lock_probe(); };
    CastHandle cast = start(config(), nullptr, with);
    ASSERT_TRUE(wait_decoded(3));
    ASSERT_TRUE(logind->command("locked yes"));
    ASSERT_TRUE(log.wait_for_event(cast_event::ScreenLocked{true}));
    ASSERT_TRUE(logind->command("locked no"));
    ASSERT_TRUE(log.wait_for_event(cast_event::ScreenLocked{false}));
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(log.count<cast_event::ScreenLocked>(), 2);
}

TEST_F(ScreenLockProbeOnRealBuses, ACastWithoutEitherServiceIsNeverToldLocked) {
    capture->script(MonitorSource{0},
                    FakeCaptureScript().pictures(0ms, 20ms, 10000, red_picture()));
    CastPlatform with = platform();
    with.screen_lock = [] { return make_platform_screen_lock_probe(); };
    CastHandle cast = start(config(), nullptr, with);
    // The lock watch asks every 20 ms here: a second of pictures is many answers.
    ASSERT_TRUE(wait_decoded(30));
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    EXPECT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(log.count<cast_event::ScreenLocked>(), 0);
}

}  // namespace
}  // namespace tovimar
