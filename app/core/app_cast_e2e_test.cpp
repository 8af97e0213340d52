// Whole casts through the application's commands: the router, the real engine capturing an X
// server of the test's own, and the receiver double on loopback. What the page would see arrives
// at a recording shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/core/cast_marker.hpp"
#include "app/core/casting.hpp"
#include "app/core/core_commands.hpp"
#include "app/core/testing/fake_shell.hpp"
#include "app/core/testing/page_commands.hpp"
#include "core/link/testing/temp_folder.hpp"
#include "tools/test-receiver/test_receiver.hpp"
// Last: the X11 headers define macros (None, Status) that clash with ordinary names.
#include "core/capture/x11/testing/x_test_support.hpp"

namespace tovimar::app {
namespace {

using namespace std::chrono_literals;
using ::tovimar::app::testing::FakeShell;
using ::tovimar::app::testing::PageCommands;
using ::tovimar::testing::TempFolder;

// Every wait in these tests takes this limit, so a cast that hangs fails the test instead of
// blocking it.
constexpr auto kEventLimit = 30s;  // a failure limit only: casts normally take a second or two

// Each test gets a private X server with one animated window, a fresh receiver double on loopback,
// a recording shell and an application context whose folders live under a temporary root.
class AppCastEndToEnd : public ::testing::Test {
  protected:
    // SetUp skips the test when no X server can be started, and it sets DISPLAY and COMPUTERNAME
    // before any cast, so the engine captures this server and the receiver sees "App test sender"
    // in its hello.
    void SetUp() override {
        server = xtest::PrivateXServer::start("1280x720x24");
        if (!server) {
            GTEST_SKIP() << "no Xvfb to cast from";
        }
        ::setenv("DISPLAY", server->name().c_str(), 1);
        ::setenv("COMPUTERNAME", "App test sender", 1);
        // A unique title lets the sources test find this window among any others on the server.
        title = xtest::unique_title("moving");
        window = xtest::TestWindow::open(
            server->name(), {"--title", title, "--color", "ff8800", "--geometry", "64x64+600+300",
                             "--animate", "30"});
        ASSERT_TRUE(window);
        // These settings show up later in the usage words (bitrate.under6, sound.off,
        // encoder.x264) and in the start line of the log.
        Settings settings;
        settings.encoder = "x264";
        settings.send_audio = false;
        settings.bitrate_mbps = 4;
        app->settings.settings = settings;
        // Usage words come from cast threads, so they are stored under the mutex, each tagged with
        // whether the casting marker file existed at that moment.
        app->services.count_usage = [this](const std::string& word) {
            std::lock_guard lock(mutex);
            const bool marker =
                std::filesystem::exists(*app->folders.app_data / kCastingMarkerName);
            words.push_back(word + (marker ? " (marker)" : ""));
        };
    }

    void TearDown() override { page.end_casts(); }

    // Goes through the page helper, which applies the event limit.
    CommandAnswer call(const std::string& name, const Json& args) { return page.call(name, args); }

    // The arguments in the shape the page sends: the receiver double's loopback port, no password,
    // and by default the first monitor.
    Json start_args(const std::string& kind = "monitor", const std::string& value = "0") {
        return Json{{"args",
                     {{"id", "test-receiver"},
                      {"ip", "127.0.0.1"},
                      {"port", receiver->port()},
                      {"password", nullptr},
                      {"kind", kind},
                      {"value", value}}}};
    }

    // The whole log file as text; if the file is missing, the result is empty.
    std::string log_text() const {
        std::ifstream file(*app->folders.logs / kLogFileName);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Returns a copy taken under the lock, so the test reads a consistent list while cast threads
    // may still append.
    std::vector<std::string> usage() {
        std::lock_guard lock(mutex);
        return words;
    }

    // Members are built in declaration order, so root and shell exist before app uses them, and
    // app exists before page; they are destroyed in reverse order, so the folder goes last.
    TempFolder root;
    std::unique_ptr<xtest::PrivateXServer> server;
    std::string title;
    std::unique_ptr<xtest::TestWindow> window;
    // The receiver double is made with the fixture, before SetUp, so its port is known to
    // start_args.
    std::unique_ptr<test_receiver::TestReceiver> receiver =
        std::make_unique<test_receiver::TestReceiver>();
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    AppHandle app = make_app_context(app_folders_under(root.path()), shell);
    PageCommands page{app, kEventLimit};
    std::mutex mutex;
    std::vector<std::string> words;
};

// Runs one full cast from start to stop and checks the statuses, the marker file, the usage words
// and the log, then checks that a second start is accepted at once.
TEST_F(AppCastEndToEnd, StartStatusStatsStopAndTheEnd) {
    // start_cast answers null at once; the progress then arrives as status events at the shell.
    ASSERT_EQ(call("start_cast", start_args()).value(), Json(nullptr));
    EXPECT_FALSE(shell->wait_for_status("connecting", kEventLimit).is_null());
    const Json casting = shell->wait_for_status("casting", kEventLimit);
    ASSERT_FALSE(casting.is_null()) << ::testing::PrintToString(shell->status_kinds());
    EXPECT_EQ(casting["receiver"], "Test Receiver");
    EXPECT_EQ(casting["format"], "h264");
    EXPECT_EQ(casting["width"], 1280);
    // Stats are awaited only once the receiver has decoded pictures.
    ASSERT_TRUE(
        receiver->wait_until([](const auto& o) { return o.decoded_pictures > 0; }, kEventLimit));
    const Json stats = shell->wait_for_status("stats", kEventLimit);
    ASSERT_FALSE(stats.is_null());
    EXPECT_EQ(stats.begin().key(), "decode_ms");
    // The page's window was minimised for the cast.
    EXPECT_TRUE(shell->minimised);

    EXPECT_EQ(call("stop_cast", Json::object()).value(), Json(nullptr));
    const Json ended = shell->wait_for_status("ended", kEventLimit);
    ASSERT_FALSE(ended.is_null());
    EXPECT_EQ(ended["reason"], "stopped");
    // The watcher finishes only after it has handled the ended result, so running and the marker
    // file are checked after this wait.
    ASSERT_TRUE(app->wait_for_watchers(kEventLimit));
    EXPECT_FALSE(app->casting.running());
    EXPECT_FALSE(std::filesystem::exists(*app->folders.app_data / kCastingMarkerName));
    // A user's stop leaves the window as it is; nothing failed.
    EXPECT_TRUE(shell->minimised);
    const auto kinds = shell->status_kinds();
    EXPECT_EQ(kinds.front(), "connecting");
    EXPECT_EQ(kinds.back(), "ended");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "failed"), 0);

    // The first four words are recorded while the marker exists, during the cast; the length and
    // encoder words come after it is removed.
    EXPECT_EQ(usage(), (std::vector<std::string>{"cast.screen (marker)", "fps.30 (marker)",
                                                 "bitrate.under6 (marker)", "sound.off (marker)",
                                                 "length.under1m", "encoder.x264"}));
    const std::string log = log_text();
    // The start line carries the address, the source kind, the frame rate, the bitrate, the
    // encoder and the source value.
    const std::string start_line = "Z start: 127.0.0.1:" + std::to_string(receiver->port()) +
                                   " monitor 30fps 4Mbit/s x264 0\n";
    EXPECT_NE(log.find(start_line), std::string::npos) << log;
    EXPECT_NE(log.find("Z Connecting\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Z Casting { receiver: \"Test Receiver\", width: 1280, height: 720"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Z Ended(\"stopped\")\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Receiver {"), std::string::npos);
    EXPECT_EQ(receiver->observations().hello.value().value("name", ""), "App test sender");

    // The next cast may start at once.
    ASSERT_EQ(call("start_cast", start_args()).value(), Json(nullptr));
}

// The sources answer lists its keys in this order, the single monitor of the 1280x720 server, this
// test's window among the windows, and no system picker.
TEST_F(AppCastEndToEnd, SourcesListTheScreenAndTheWindows) {
    const CommandAnswer sources = call("sources", Json::object());
    ASSERT_TRUE(sources.has_value()) << sources.error();
    std::vector<std::string> keys;
    for (auto it = sources->begin(); it != sources->end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"monitors", "windows", "system_picker"}));
    ASSERT_EQ((*sources)["monitors"].size(), 1u);
    EXPECT_TRUE((*sources)["monitors"][0].get<std::string>().starts_with("0: 1280x720"));
    const auto& windows = (*sources)["windows"];
    EXPECT_NE(std::find(windows.begin(), windows.end(), Json(title)), windows.end());
    EXPECT_EQ((*sources)["system_picker"], false);
}

// Runs a first cast with a wrong pairing code and checks the failure status and log line, then a
// second cast with the shown code, which reaches casting.
TEST_F(AppCastEndToEnd, APinReceiverTakesTheRightCodeOnly) {
    receiver->update([](test_receiver::Options& o) { o.pair = test_receiver::PairMode::Pin; });
    shell->visible = false;  // hidden in the tray: a code request must bring it up

    ASSERT_EQ(call("start_cast", start_args()).value(), Json(nullptr));
    ASSERT_FALSE(shell->wait_for_status("needs_code", kEventLimit).is_null());
    EXPECT_TRUE(shell->visible);
    ASSERT_TRUE(
        receiver->wait_until([](const auto& o) { return !o.shown_code.empty(); }, kEventLimit));
    const std::string shown = receiver->observations().shown_code;
    // Picks a code that is sure to differ from the shown one.
    const std::string wrong = shown == "000000" ? "111111" : "000000";
    EXPECT_EQ(call("submit_code", Json{{"code", wrong}}).value(), Json(nullptr));
    const Json failed = shell->wait_for_status("failed", kEventLimit);
    ASSERT_FALSE(failed.is_null());
    EXPECT_EQ(failed.dump(),
              R"({"code":"wrong_code","kind":"failed","reason":"pairing failed: wrong_code"})");
    ASSERT_TRUE(app->wait_for_watchers(kEventLimit));
    EXPECT_NE(log_text().find("Z failed: wrong_code (pairing failed: wrong_code)\n"),
              std::string::npos);

    // Drops the recorded statuses, so the waits below cannot match the first cast's events.
    shell->clear();
    receiver->update([](test_receiver::Options& o) { o.expected_code.reset(); });
    ASSERT_EQ(call("start_cast", start_args()).value(), Json(nullptr));
    ASSERT_FALSE(shell->wait_for_status("needs_code", kEventLimit).is_null());
    ASSERT_TRUE(receiver->wait_until(
        [](const auto& o) { return o.pair_codes.size() >= 1 && !o.shown_code.empty(); },
        kEventLimit));
    const std::string code = receiver->observations().shown_code;
    // The code is padded with spaces and a newline; the cast still reaches casting with it.
    EXPECT_EQ(call("submit_code", Json{{"code", "  " + code + "\n"}}).value(), Json(nullptr));
    ASSERT_FALSE(shell->wait_for_status("casting", kEventLimit).is_null())
        << ::testing::PrintToString(shell->status_kinds());
    EXPECT_EQ(call("stop_cast", Json::object()).value(), Json(nullptr));
    ASSERT_FALSE(shell->wait_for_status("ended", kEventLimit).is_null());
}

// Three times, a page start and a tray start are released together; exactly one may win, and the
// other must be refused with "already casting".
TEST_F(AppCastEndToEnd, TwoStartsAtOnceGiveOneCast) {
    for (int round = 0; round < 3; ++round) {
        std::promise<void> go;
        // A shared future lets both threads wait on the one promise, so set_value releases them at
        // the same moment.
        std::shared_future<void> ready = go.get_future().share();
        // This local named page shadows the member only inside the loop; call() still uses the
        // fixture's page helper.
        auto page = std::async(std::launch::async, [&] {
            ready.wait();
            return call("start_cast", start_args());
        });
        auto tray = std::async(std::launch::async, [&] {
            ready.wait();
            StartArgs args{"test-receiver", "127.0.0.1", receiver->port(),
                           std::nullopt,    "monitor",   "0"};
            return start_casting(app, args, StartedBy::Tray);
        });
        go.set_value();
        CommandAnswer from_page = page.get();
        Result<void, std::string> from_tray = tray.get();
        EXPECT_NE(from_page.has_value(), from_tray.has_value()) << round;
        // The refusal is taken from whichever start failed.
        const std::string refusal = from_page ? from_tray.error() : from_page.error();
        EXPECT_EQ(refusal, "already casting");
        EXPECT_TRUE(app->casting.running());
        // The one cast can be stopped: nothing is left running that nobody holds.
        stop_cast(*app);
        ASSERT_TRUE(app->wait_for_watchers(kEventLimit));
        EXPECT_FALSE(app->casting.running());
        // After the stop, nothing is left of the pairing-code channel; it is read under its mutex.
        std::lock_guard lock(app->casting.code_mutex);
        EXPECT_EQ(app->casting.code_tx, nullptr);
    }
    // Each round started exactly one cast, so three cast.* usage words are expected.
    std::vector<std::string> starts;
    for (const auto& word : usage()) {
        if (word.starts_with("cast.")) {
            starts.push_back(word);
        }
    }
    EXPECT_EQ(starts.size(), 3u);
}

}  // namespace
}  // namespace tovimar::app
