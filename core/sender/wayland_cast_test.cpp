// Whole casts through the ScreenCast portal on the headless Wayland session
// (scripts/lib/wayland.sh, started by the Wayland stage), as a person's desktop behaves: a token
// file that cannot be written, an output on which nothing moves, and no portal at all. The engine
// runs with the process's own capture layer; the portal's output chooser logs every selection it
// runs (TOVIMAR_WAYLAND_CHOOSER_LOG), which is how a test sees how often the system would have
// asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "core/capture/portal/capture_layer_choice.hpp"
#include "core/capture/testing/open_descriptors.hpp"
#include "core/capture/testing/wayland_session.hpp"
#include "core/encode/testing/scoped_environment.hpp"
#include "core/sender/cast_error.hpp"
#include "core/sender/testing/engine_fixture.hpp"

extern char** environ;

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::chooser_runs;
using testing::EngineFixture;
using testing::open_descriptors;
using testing::open_descriptors_once_back_to;
using testing::OpenDescriptors;
using testing::session_variable;
using testing::StillOutput;

// While it lives, the desktop's background (scripts/lib/wayland.sh's grey) is another colour: one
// change of the whole output, which nothing else on the session makes.
class OutputBackground {
  public:
    explicit OutputBackground(const char* colour) : changed_(set(colour)) {}
    ~OutputBackground() {
        if (changed_) {
            set("#303030");
        }
    }
    OutputBackground(const OutputBackground&) = delete;
    OutputBackground& operator=(const OutputBackground&) = delete;
    bool changed() const { return changed_; }

  private:
    static bool set(const std::string& colour) {
        const std::string command =
            "swaymsg output HEADLESS-1 background '" + colour + "' solid_color >/dev/null";
        return std::system(command.c_str()) == 0;
    }
    bool changed_;
};

// A session bus of its own with nothing on it (no portal, no service to start one), for as long
// as it lives; its address is `address()`.
class EmptyBus {
  public:
    explicit EmptyBus(const std::filesystem::path& folder) : socket_(folder / "empty-bus") {
        const std::filesystem::path config = folder / "empty-bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
               "Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket_.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy>"
               "</busconfig>\n";
        const std::string config_arg = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork",
                              "--nopidfile", "--nosyslog",       nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv),
                         environ) != 0) {
            pid_ = 0;
            return;
        }
        for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) {
            std::this_thread::sleep_for(25ms);
        }
    }
    ~EmptyBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool up() const { return pid_ > 0 && std::filesystem::exists(socket_); }
    std::string address() const { return "unix:path=" + socket_.string(); }

  private:
    std::filesystem::path socket_;
    pid_t pid_ = 0;
};

// While it lives, the session's portal hangs: its process is stopped, its bus name still there.
class HungPortal {
  public:
    HungPortal() {
        std::ifstream pid_file(session_variable("TOVIMAR_WAYLAND_DIR") + "/portal.pid");
        if (pid_file >> pid_ && kill(pid_, SIGSTOP) != 0) {
            pid_ = 0;
        }
    }
    ~HungPortal() {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
        }
    }
    HungPortal(const HungPortal&) = delete;
    HungPortal& operator=(const HungPortal&) = delete;
    bool hangs() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

class WaylandCast : public EngineFixture {
  protected:
    void SetUp() override {
        if (session_variable("WAYLAND_DISPLAY").empty() ||
            session_variable("TOVIMAR_WAYLAND_CHOOSER_LOG").empty()) {
            GTEST_FAIL() << "needs the headless Wayland session of scripts/lib/wayland.sh";
        }
    }

    // A cast of whatever the system shares, through the process's own capture layer, with the
    // product's first-picture limit.
    CastHandle start_on_session(std::filesystem::path token_file) {
        CastConfig c = config(MonitorSource{0});
        c.share_token_file = std::move(token_file);
        c.timings.first_picture_limit = 10s;
        CastPlatform p = platform();
        p.capture = nullptr;  // the platform's own layer: the portal here
        return start(std::move(c), nullptr, std::move(p));
    }

    // Casts until a few pictures are decoded (or the bound runs out), then stops; the cast's
    // result, the time to the first decoded picture and the chooser's runs meanwhile.
    // `at_first_picture`, when given, runs once the first picture is decoded.
    struct Outcome {
        CastResult result;
        std::optional<std::chrono::steady_clock::duration> first_picture;
        int chooser_runs = 0;
    };
    Outcome cast_a_little(std::filesystem::path token_file,
                          const std::function<void()>& at_first_picture = {}) {
        const int runs_before = chooser_runs();
        const int decoded_before = decoded();
        const auto began = std::chrono::steady_clock::now();
        CastHandle cast = start_on_session(std::move(token_file));
        std::optional<std::chrono::steady_clock::duration> first_picture;
        if (wait_decoded(decoded_before + 1, 20s)) {
            first_picture = std::chrono::steady_clock::now() - began;
            if (at_first_picture) {
                at_first_picture();
            }
            wait_decoded(decoded_before + 3, 5s);
        }
        request_stop(cast.stop);
        CastResult result = join_cast_thread(std::move(cast));
        return Outcome{std::move(result), first_picture, chooser_runs() - runs_before};
    }

    // Stands the output still, and waits until the running cast says that its picture stands
    // still: the compositor has sent the last change.
    void stand_still_as_the_cast_sees(StillOutput& still) {
        const std::size_t moving = log.size();
        still.stand_still();
        EXPECT_TRUE(log.wait_for_event_after(moving, cast_event::Still{true}))
            << "the cast never saw the output stand still";
    }

    // Starts a cast while the portal hangs and stops it inside the portal's 5 s bound: the cast
    // ends as "stopped". The time the stop took.
    std::chrono::steady_clock::duration stop_while_the_portal_hangs() {
        log.clear();
        CastHandle cast = start_on_session(folder.path() / "screencast-token");
        EXPECT_TRUE(log.wait_for<cast_event::Connecting>(5s));
        std::this_thread::sleep_for(500ms);
        const auto stopped = std::chrono::steady_clock::now();
        request_stop(cast.stop);
        CastResult result = join_cast_thread(std::move(cast));
        const auto took = std::chrono::steady_clock::now() - stopped;
        EXPECT_FALSE(result.has_value());
        if (!result.has_value()) {
            EXPECT_EQ(result.error().kind, "stopped") << result.error().message;
        }
        return took;
    }

    // This process's descriptors once the receiver double has closed its end of the last cast.
    OpenDescriptors descriptors_once_the_receiver_let_go() const {
        receiver.wait_until([](const auto& seen) { return !seen.connection_open; }, 5s);
        return open_descriptors();
    }

    // After `what`: the process is back to the descriptors it had before, eventfds among them.
    static void expect_descriptors_back_to(const OpenDescriptors& before, const std::string& what) {
        const OpenDescriptors after = open_descriptors_once_back_to(before, 3s);
        std::printf("%s: %d -> %d descriptors, %d -> %d eventfds\n", what.c_str(), before.all,
                    after.all, before.eventfds, after.eventfds);
        EXPECT_EQ(after.eventfds, before.eventfds);
        EXPECT_EQ(after.all, before.all);
    }

    // The red block of the colour window (480x360 at 760,320 on the 1280x720 output) in the last
    // decoded picture: its V (red difference) is far above grey's 128.
    double red_block_v() const {
        auto seen = receiver.observations();
        return seen.last_picture ? seen.last_picture->mean_yuv(860, 375, 40, 40)[2] : -1;
    }

    // The desktop's background beside the colour window in the last decoded picture: its U (blue
    // difference) is grey's 128, far above it for OutputBackground's blue.
    double background_u() const {
        auto seen = receiver.observations();
        return seen.last_picture ? seen.last_picture->mean_yuv(180, 180, 40, 40)[1] : -1;
    }
};

TEST_F(WaylandCast, ACastStartWithATokenFileThatCannotBeWrittenAsksOnce) {
    // The token's folder is a file: nothing can be written there, also not by root.
    const std::filesystem::path not_a_folder = folder.path() / "not-a-folder";
    std::ofstream(not_a_folder) << "a file\n";
    Outcome outcome = cast_a_little(not_a_folder / "screencast-token");
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    ASSERT_TRUE(outcome.first_picture) << "nothing was cast";
    EXPECT_EQ(outcome.chooser_runs, 1) << "one cast start, one question";
}

// An output on which nothing moves once it has shown a change, cast with and without a stored
// choice: the change reaches the receiver, and the cast goes on while nothing moves. The output
// moves until its picture has been decoded (a busy machine may take long to show a movement),
// then stands still.
TEST_F(WaylandCast, AnOutputOnWhichNothingMovesIsCastWithAndWithoutAStoredChoice) {
    const std::filesystem::path token = folder.path() / "screencast-token";
    StillOutput still;
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "with a stored choice" : "without a stored choice");
        still.move();
        Outcome outcome = cast_a_little(token, [&] { stand_still_as_the_cast_sees(still); });
        still.stand_still();
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
        ASSERT_TRUE(outcome.first_picture) << "the output's picture never came";
        std::printf("first picture after %.1f s\n",
                    std::chrono::duration<double>(*outcome.first_picture).count());
        EXPECT_LT(*outcome.first_picture, 8s);
        EXPECT_GT(red_block_v(), 170) << "the colour window is in the picture";
        EXPECT_EQ(outcome.chooser_runs, stored ? 0 : 1);
        EXPECT_TRUE(std::filesystem::exists(token));
    }
}

// A person stops a cast and starts it again without touching anything: the compositor's stream
// runs but sends the second session no picture while nothing changes. The cast starts all the
// same, at the stream's size, and the first change after the start reaches the receiver: the
// desktop's background turns blue, once, and the receiver shows it.
TEST_F(WaylandCast, AStillOutputIsCastASecondTimeWithNothingMovedInBetween) {
    const std::filesystem::path token = folder.path() / "screencast-token";
    StillOutput still;
    still.move();
    Outcome first = cast_a_little(token, [&] { stand_still_as_the_cast_sees(still); });
    still.stand_still();
    ASSERT_TRUE(first.result.has_value()) << first.result.error().message;
    ASSERT_TRUE(first.first_picture) << "the first cast showed nothing";
    ASSERT_LT(background_u(), 140) << "the desktop's own grey before the change";

    log.clear();
    const int decoded_before = decoded();
    CastHandle cast = start_on_session(token);
    ASSERT_TRUE(log.wait_for<cast_event::Casting>(20s)) << "the second cast did not start";
    EXPECT_EQ(log.first<cast_event::Casting>()->width, 1280u) << "the output's own size";
    OutputBackground blue("#2060c0");
    ASSERT_TRUE(blue.changed()) << "swaymsg could not change the background";
    const bool shown = receiver.wait_until(
        [&](const test_receiver::Observations& seen) {
            return seen.decoded_pictures > decoded_before && seen.last_picture &&
                   seen.last_picture->mean_yuv(180, 180, 40, 40)[1] > 160;
        },
        10s);
    EXPECT_TRUE(shown) << "the change did not reach the receiver (" << decoded() - decoded_before
                       << " pictures decoded since the start, background U " << background_u()
                       << ")";
    EXPECT_GT(red_block_v(), 170) << "the colour window is in the picture";
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
}

// "Choose again" during a cast, without a remembered choice (the token file cannot be written),
// and the person declines in the system's dialog: the cast goes on with what it showed, the
// receiver gets pictures all along, and the person is asked once, not a second time.
TEST_F(WaylandCast, ChoosingAgainAndDecliningKeepsTheCastWithoutASecondQuestion) {
    const std::filesystem::path not_a_folder = folder.path() / "not-a-folder";
    std::ofstream(not_a_folder) << "a file\n";
    const std::filesystem::path hold = session_variable("TOVIMAR_WAYLAND_CHOOSER_HOLD");
    const std::filesystem::path decline = session_variable("TOVIMAR_WAYLAND_CHOOSER_DECLINE");
    struct Cleanup {
        std::filesystem::path hold, decline;
        ~Cleanup() {
            std::filesystem::remove(hold);
            std::filesystem::remove(decline);
        }
    } cleanup{hold, decline};

    const int decoded_before = decoded();
    CastHandle cast = start_on_session(not_a_folder / "screencast-token");
    ASSERT_TRUE(wait_decoded(decoded_before + 3, 20s)) << "nothing was cast";
    const int runs_before = chooser_runs();

    // The dialog stays open until the hold goes, then declines.
    std::ofstream(decline) << "decline\n";
    std::ofstream(hold) << "";
    request_switch(cast.switch_slot, MonitorSource{0, true});
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
        asked = std::filesystem::file_size(hold) > 0;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(asked) << "the system's dialog never opened";
    EXPECT_TRUE(wait_decoded(decoded() + 10, 5s)) << "the picture froze during the dialog";
    EXPECT_EQ(log.count<cast_event::Switched>(), 0) << "switched before anything was chosen";

    std::filesystem::remove(hold);
    ASSERT_TRUE(log.wait_for<cast_event::SwitchFailed>(10s));
    EXPECT_TRUE(wait_decoded(decoded() + 10, 5s)) << "the cast did not go on";
    std::filesystem::remove(decline);
    EXPECT_EQ(log.count<cast_event::Switched>(), 0);
    EXPECT_EQ(chooser_runs() - runs_before, 1) << "asked more than once";

    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
}

// No portal at all: a session bus where nothing answers, and no X display either (as in this
// session). The cast ends at once with the portal's own text, not with "no picture" after the
// first-picture limit.
TEST_F(WaylandCast, WithoutAPortalTheCastEndsAtOnceWithThePortalsText) {
    EmptyBus empty(folder.path());
    ASSERT_TRUE(empty.up()) << "dbus-daemon did not start";
    const ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", empty.address().c_str());

    const auto began = std::chrono::steady_clock::now();
    CastResult result = join_cast_thread(start_on_session(folder.path() / "screencast-token"));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "capture") << result.error().message;
    EXPECT_NE(result.error().message.find("screen sharing portal"), std::string::npos)
        << result.error().message;
    EXPECT_LT(took, 8s) << "not after the first-picture limit";
    std::printf("without a portal: %s (%.1f s)\n", result.error().message.c_str(),
                std::chrono::duration<double>(took).count());
}

// A session bus that takes the connection but never answers: the cast ends with the portal's own
// text once the bus's bound has passed, not after minutes, and not as "no picture".
TEST_F(WaylandCast, ABusThatNeverAnswersEndsTheCastWithThePortalsText) {
    const std::filesystem::path socket_path = folder.path() / "silent-bus";
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    struct Closed {
        int fd;
        ~Closed() { close(fd); }
    } closed{listening};
    ASSERT_EQ(listen(listening, 8), 0);  // connections wait in the backlog, never answered
    const ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS",
                                ("unix:path=" + socket_path.string()).c_str());

    const auto began = std::chrono::steady_clock::now();
    CastResult result = join_cast_thread(start_on_session(folder.path() / "screencast-token"));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "capture") << result.error().message;
    EXPECT_NE(result.error().message.find("screen sharing portal"), std::string::npos)
        << result.error().message;
    EXPECT_LT(took, 30s) << "the bus's opening has no bound";
    std::printf("a bus that never answers: %s (%.1f s)\n", result.error().message.c_str(),
                std::chrono::duration<double>(took).count());
}

// A portal that hangs (its process stopped, its bus name still there): the choice of the capture
// layer waits for its answer, and a stop during that wait ends the cast at once, as "stopped".
TEST_F(WaylandCast, AStopWhileThePortalHangsEndsTheCastAtOnce) {
    HungPortal hung;
    ASSERT_TRUE(hung.hangs()) << "the session's portal has no process id file";
    const auto took = stop_while_the_portal_hangs();
    EXPECT_LT(took, 2s) << "the stop waited for the portal";
    std::printf("a stop while the portal hangs ended the cast after %.2f s\n",
                std::chrono::duration<double>(took).count());
}

// The program runs for days in the tray: each cast through the portal ends with the descriptors
// the process had before it. (The first cast makes what the process keeps for good: PipeWire's
// and GDBus's own threads, the choice of the capture layer.)
TEST_F(WaylandCast, CastsInARowEndWithTheDescriptorsTheyBeganWith) {
    constexpr int kCasts = 8;
    const std::filesystem::path token = folder.path() / "screencast-token";
    Outcome first = cast_a_little(token);
    ASSERT_TRUE(first.result.has_value()) << first.result.error().message;
    const OpenDescriptors before = descriptors_once_the_receiver_let_go();
    for (int i = 0; i < kCasts; ++i) {
        SCOPED_TRACE("cast " + std::to_string(i + 1));
        Outcome outcome = cast_a_little(token);
        ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
        ASSERT_TRUE(outcome.first_picture) << "nothing was cast";
    }
    expect_descriptors_back_to(before, std::to_string(kCasts) + " casts");
}

// The same for casts stopped while the portal hangs (the portal's answer never came).
TEST_F(WaylandCast, StopsWhileThePortalHangsEndWithTheDescriptorsTheyBeganWith) {
    constexpr int kStops = 6;
    Outcome first = cast_a_little(folder.path() / "screencast-token");
    ASSERT_TRUE(first.result.has_value()) << first.result.error().message;
    const OpenDescriptors before = descriptors_once_the_receiver_let_go();
    {
        HungPortal hung;
        ASSERT_TRUE(hung.hangs()) << "the session's portal has no process id file";
        for (int i = 0; i < kStops; ++i) {
            SCOPED_TRACE("stop " + std::to_string(i + 1));
            stop_while_the_portal_hangs();
        }
    }
    expect_descriptors_back_to(before, std::to_string(kStops) + " stops");
}

// A portal that starts late at login, in a session with XWayland: the first cast finds no portal
// and falls back to X11 (here an X display that is not there either, so it fails); once the portal
// is up (the session's own bus again), the next cast takes it and casts.
TEST_F(WaylandCast, APortalThatStartsLateIsTakenAtTheNextCast) {
    EmptyBus empty(folder.path());
    ASSERT_TRUE(empty.up()) << "dbus-daemon did not start";
    std::optional<ScopedEnvironment> no_portal;
    no_portal.emplace("DBUS_SESSION_BUS_ADDRESS", empty.address().c_str());
    const ScopedEnvironment xwayland("DISPLAY", ":4242");  // no such X server

    CastResult early = join_cast_thread(start_on_session(folder.path() / "screencast-token"));
    ASSERT_FALSE(early.has_value());
    std::printf("before the portal: %s\n", early.error().message.c_str());

    no_portal.reset();  // the session's own bus again
    std::this_thread::sleep_for(kProbeAgainAfter);
    Outcome outcome = cast_a_little(folder.path() / "screencast-token");
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    EXPECT_TRUE(outcome.first_picture) << "the portal that came late was not taken";
    EXPECT_EQ(outcome.chooser_runs, 1);
}

}  // namespace
}  // namespace tovimar
