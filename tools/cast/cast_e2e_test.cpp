// Whole casts with real parts: an X server of the test's own (Xvfb) showing a coloured pattern,
// the sound server playing a tone, the receiver double on loopback decoding what arrives, and
// libx264. The command-line tool runs the casts that need no switching; switching runs in-process
// on the real X11 capture.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sender/cast_handle.hpp"
#include "core/sender/testing/engine_fixture.hpp"
#include "core/sender/testing/sound_clock.hpp"
#include "tools/test-receiver/test_receiver.hpp"
// Last: the X11 headers define macros (None, Status) that clash with ordinary names.
#include "core/capture/x11/testing/x_test_support.hpp"
#include "core/capture/x11/x11_platform.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

// tovimar-cast as a child process: its output lines and its exit status.
class CastProcess {
  public:
    CastProcess(const std::vector<std::string>& args, const std::string& display) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            setenv("DISPLAY", display.c_str(), 1);
            std::vector<char*> argv;
            std::string program = TOVIMAR_CAST_PROGRAM;
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (std::string& arg : copy) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
    }
    ~CastProcess() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            close(output_);
        }
    }

    void signal(int number) { kill(pid_, number); }

    // Reads output until a line equal to `line` has come; false when the tool ended or `limit`
    // passed first.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!has_line(line)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd fd{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            ssize_t count = read(output_, buffer, sizeof buffer);
            if (count <= 0) {
                return false;
            }
            text_.append(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }

    // Reads until the tool ends; returns its exit status (-1 when it did not end normally).
    int finish() {
        char buffer[4096];
        ssize_t count;
        while ((count = read(output_, buffer, sizeof buffer)) > 0) {
            text_.append(buffer, static_cast<std::size_t>(count));
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::size_t start = 0;
        while (start < text_.size()) {
            std::size_t end = text_.find('\n', start);
            if (end == std::string::npos) {
                end = text_.size();
            }
            result.push_back(text_.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
    bool has_line(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    int status_ = -1;
    std::string text_;
};

// The events so far, one a line, for failure messages.
std::string texts(const testing::EventLog& log) {
    std::string all;
    for (const CastEvent& event : log.events()) {
        all += "\n" + cast_event_text(event);
    }
    return all;
}

class CastEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        server = xtest::PrivateXServer::start("1280x720x24");
        if (!server) {
            GTEST_SKIP() << "no Xvfb to cast from";
        }
        // The pattern: red on the left, blue on the right, and a small animated square so that
        // the screen keeps changing.
        left = open_window("left", "ff0000", "640x720+0+0");
        right = open_window("right", "0000ff", "640x720+640+0");
        ASSERT_TRUE(left && right);
    }

    std::unique_ptr<xtest::TestWindow> open_window(const std::string& name,
                                                   const std::string& color,
                                                   const std::string& geometry,
                                                   std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "--title", xtest::unique_title(name), "--color", color, "--geometry", geometry};
        args.insert(args.end(), extra.begin(), extra.end());
        return xtest::TestWindow::open(server->name(), args);
    }

    // A cast of `source` run in-process on the real X11 capture, as the desktop program runs it.
    CastHandle start_in_process(const CaptureSource& source, testing::EventLog& log) const {
        CastConfig config;
        config.sender_name = "e2e";
        config.config_dir = folder.path();
        config.receiver_id = "test-receiver";
        config.source = source;
        config.receiver_addr = receiver.endpoint();
        config.fps = 30;
        config.bitrate = 2'000'000;
        config.send_audio = false;
        config.codec = CodecPreference::H264Only;
        config.encoder = static_cast<std::uint8_t>(Backend::X264);
        CastPlatform platform;
        platform.capture = std::make_shared<X11CapturePlatform>(X11CaptureOptions{server->name()});
        platform.keep_awake = [] { return std::make_unique<testing::NoKeepAwake>(); };
        platform.screen_lock = [] {
            return std::make_unique<FakeScreenLock>(std::make_shared<std::atomic<bool>>(false));
        };
        return start_cast_thread(config, log.callback(), nullptr, platform);
    }

    std::vector<std::string> cast_args(std::vector<std::string> more) const {
        std::vector<std::string> args = {
            "--receiver",   "127.0.0.1:" + std::to_string(receiver.port()),
            "--id",         "test-receiver",
            "--codec",      "h264",
            "--encoder",    "x264",
            "--config-dir", folder.path().string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    testing::TempFolder folder;
    std::unique_ptr<xtest::PrivateXServer> server;
    std::unique_ptr<xtest::TestWindow> left;
    std::unique_ptr<xtest::TestWindow> right;
    test_receiver::TestReceiver receiver;
};

TEST_F(CastEndToEnd, TheScreenAndItsSoundReachTheReceiver) {
    auto moving = open_window("moving", "00ff00", "64x64+608+620", {"--animate", "60"});
    ASSERT_TRUE(moving);
    const bool with_sound = std::getenv("PULSE_SERVER") != nullptr;
    pid_t tone = -1;
    if (with_sound) {
        tone = fork();
        if (tone == 0) {
            execl(TOVIMAR_TONE_PLAYER, TOVIMAR_TONE_PLAYER, "--frequency", "440", "--seconds", "30",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // The cast runs until the receiver has decoded enough of the changing screen and played
    // enough of the sound, however long a slow machine takes for that (the bound turns a hang into
    // a failure); how fast it gets there is the benchmark's business.
    CastProcess cast(cast_args({"--screen", "0", "--audio"}), server->name());
    // The animated window's left half, with and without its moving bar: luma 173 when green
    // alone, about 17 less with the blue bar in it.
    double darkest = 255.0;
    double brightest = 0.0;
    const bool arrived = receiver.wait_until(
        [&](const test_receiver::Observations& o) {
            if (o.last_picture) {
                const double luma = o.last_picture->mean_yuv(608, 620, 32, 64)[0];
                darkest = std::min(darkest, luma);
                brightest = std::max(brightest, luma);
            }
            return o.decoded_pictures >= 60 && brightest - darkest >= 8.0 &&
                   (!with_sound || o.audio.size() >= 20);
        },
        60s);
    cast.signal(SIGINT);
    int status = cast.finish();
    if (tone > 0) {
        kill(tone, SIGTERM);
        waitpid(tone, nullptr, 0);
    }
    auto seen = receiver.observations();
    EXPECT_TRUE(arrived) << seen.decoded_pictures << " pictures decoded, the moving bar's half "
                         << darkest << " to " << brightest << " luma, " << seen.audio.size()
                         << " sound packets";
    ASSERT_EQ(status, 0) << ::testing::PrintToString(cast.lines());
    EXPECT_TRUE(cast.has_line(
        "Casting { receiver: \"Test Receiver\", width: 1280, height: 720, format: \"h264\" }"));
    auto lines = cast.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Ended(\"stopped\")");
    EXPECT_NE(lines.back().find("\"end_reason\":\"stopped\""), std::string::npos);
    // Where the pictures' time went: every stage of the way, in order, each with figures.
    const auto summary = nlohmann::json::parse(lines.back(), nullptr, false);
    ASSERT_TRUE(summary.is_object() && summary.contains("stage_timings")) << lines.back();
    const std::vector<std::string> way = {"wait",  "read",   "lock", "convert",
                                          "queue", "encode", "send", "total"};
    ASSERT_EQ(summary["stage_timings"].size(), way.size()) << summary["stage_timings"].dump();
    for (std::size_t i = 0; i < way.size(); ++i) {
        const auto& stage = summary["stage_timings"][i];
        EXPECT_EQ(stage.value("stage", ""), way[i]);
        EXPECT_GE(stage.value("count", 0), 1) << way[i];
        EXPECT_LE(stage.value("p50_ms", -1.0), stage.value("p95_ms", -2.0)) << way[i];
    }
    EXPECT_LE(summary["stage_timings"].back().value("count", 0),
              summary["stage_timings"].front().value("count", 0));  // written ones of the read

    EXPECT_TRUE(seen.decode_errors.empty()) << ::testing::PrintToString(seen.decode_errors);
    ASSERT_TRUE(seen.last_picture);
    EXPECT_EQ(seen.last_picture->width, 1280);
    EXPECT_EQ(seen.last_picture->height, 720);
    auto red = seen.last_picture->mean_yuv(100, 100, 200, 200);
    auto blue = seen.last_picture->mean_yuv(900, 100, 200, 200);
    EXPECT_NEAR(red[0], 63, 6);   // BT.709 limited range: red's luma
    EXPECT_NEAR(blue[0], 32, 6);  // blue's luma
    EXPECT_GT(red[2], 200);       // red's V
    EXPECT_GT(blue[1], 200);      // blue's U

    if (with_sound) {
        ASSERT_GE(seen.audio.size(), 20u);
        const std::uint64_t start = seen.audio.front().pts;
        for (std::size_t n = 1; n < seen.audio.size(); ++n) {
            ASSERT_TRUE(testing::whole_sound_frames_apart(start, seen.audio[n].pts)) << n;
            ASSERT_GT(seen.audio[n].pts, seen.audio[n - 1].pts);
        }
    }
}

TEST_F(CastEndToEnd, ATimeLimitFinishesTheCastThenPrintsTheSummary) {
    CastProcess cast(cast_args({"--screen", "0", "--seconds", "1"}), server->name());
    ASSERT_EQ(cast.finish(), 0) << ::testing::PrintToString(cast.lines());
    auto lines = cast.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Ended(\"finished\")");
    EXPECT_NE(lines.back().find("\"end_reason\":\"finished\""), std::string::npos);
    EXPECT_GE(receiver.observations().decoded_pictures, 1);
}

TEST_F(CastEndToEnd, AnInterruptStopsTheCastThenPrintsTheSummary) {
    CastProcess cast(cast_args({"--screen", "0"}), server->name());
    ASSERT_TRUE(cast.wait_for_line("Connecting", 20s));
    ASSERT_TRUE(receiver.wait_until(
        [](const test_receiver::Observations& o) { return o.decoded_pictures >= 1; }, 20s));
    cast.signal(SIGINT);
    ASSERT_EQ(cast.finish(), 0);
    auto lines = cast.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Ended(\"stopped\")");
    EXPECT_NE(lines.back().find("\"end_reason\":\"stopped\""), std::string::npos);
    EXPECT_NE(lines.back().find("\"encoder\":\"x264\""), std::string::npos);
}

TEST_F(CastEndToEnd, AStopBeforeTheFirstPictureIsAStoppedFailureWithoutEnded) {
    CastProcess cast(cast_args({"--window", xtest::unique_title("never shown")}), server->name());
    ASSERT_TRUE(cast.wait_for_line("Connecting", 20s));  // signals are taken by the tool from now
    cast.signal(SIGTERM);
    EXPECT_EQ(cast.finish(), 1);
    EXPECT_FALSE(cast.has_line("Ended(\"stopped\")"));
    EXPECT_EQ(cast.lines().back(), R"({"kind":"stopped","message":"stopped"})");
}

TEST_F(CastEndToEnd, AMissingWindowGivesNoPictureAfterTheProbeLimit) {
    auto began = std::chrono::steady_clock::now();
    CastProcess cast(cast_args({"--window", xtest::unique_title("never shown")}), server->name());
    EXPECT_EQ(cast.finish(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 10s);  // the product's own limit
    EXPECT_EQ(
        cast.lines().back(),
        R"json({"kind":"no_picture","message":"no picture from the screen (is it locked, or the window gone?)"})json");
    EXPECT_EQ(receiver.observations().connections, 0);
}

TEST_F(CastEndToEnd, SwitchingAndLosingSourcesOnARealScreen) {
    auto window = open_window("cast window", "00ff00", "320x240+100+100", {"--animate", "30"});
    ASSERT_TRUE(window);

    testing::EventLog log;
    CastHandle cast = start_in_process(MonitorSource{0}, log);
    ASSERT_TRUE(receiver.wait_until(
        [](const test_receiver::Observations& o) { return o.decoded_pictures >= 5; }, 20s));

    // Screen to window: Switched, and the first packet after it is a key frame.
    std::size_t before = receiver.observations().video.size();
    request_switch(cast.switch_slot, WindowSource{"cast window"});
    ASSERT_TRUE(log.wait_for<cast_event::Switched>(10s)) << texts(log);
    // The window (green, luma 172) is shown, centred in the cast's picture.
    ASSERT_TRUE(receiver.wait_until(
        [&](const test_receiver::Observations& o) {
            return o.last_picture && o.last_picture->mean_yuv(620, 340, 40, 40)[0] > 150;
        },
        10s));
    auto video = receiver.observations().video;
    bool key = false;
    for (std::size_t i = before; i < video.size(); ++i) {
        key = key || video[i].key;
    }
    EXPECT_TRUE(key) << texts(log);

    // The window closes: SourceLost, and the last picture keeps being sent.
    ASSERT_TRUE(window->command("destroy"));
    ASSERT_TRUE(log.wait_for<cast_event::SourceLost>(10s)) << texts(log);
    std::size_t after_loss = receiver.observations().video.size();
    EXPECT_TRUE(receiver.wait_until(
        [&](const test_receiver::Observations& o) { return o.video.size() >= after_loss + 5; },
        10s));

    // A switch to a window that does not exist fails; back on the monitor by switching to it.
    request_switch(cast.switch_slot, WindowSource{xtest::unique_title("absent")});
    ASSERT_TRUE(log.wait_for<cast_event::SwitchFailed>(10s)) << texts(log);
    EXPECT_EQ(
        log.first<cast_event::SwitchFailed>()->reason.rfind("not found: window containing", 0), 0u);
    request_switch(cast.switch_slot, MonitorSource{0});
    ASSERT_TRUE(log.wait_until([](const auto& events) {
        return testing::EventLog::count_in<cast_event::Switched>(events) == 2;
    })) << texts(log);
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message << texts(log);
    EXPECT_GT(result->repeated_frames, 0u);
}

// The screen changes size during a cast, as when the user picks another resolution (step by step,
// with a moment in which no monitor is lit): the cast goes on at the size it began with, and each
// picture of the new size is fitted into it (a larger one scaled down, a smaller one centred on
// black).
TEST_F(CastEndToEnd, ScreenThatChangesSizeKeepsTheCastAtItsSize) {
    // A screen of its own that can grow: Xvfb's largest size is the one it starts with.
    left.reset();
    right.reset();
    server = xtest::PrivateXServer::start("1600x900x24");
    ASSERT_TRUE(server && server->set_screen_size(1280, 720));
    auto red = open_window("red", "ff0000", "1600x900+0+0");
    // Blue in the corner that only the larger screen shows.
    auto blue = open_window("blue", "0000ff", "320x180+1280+720");
    ASSERT_TRUE(red && blue);

    testing::EventLog log;
    CastHandle cast = start_in_process(MonitorSource{0}, log);
    const auto shows = [&](auto&& check) {
        return receiver.wait_until(
            [&](const test_receiver::Observations& o) {
                return o.last_picture && o.last_picture->width == 1280 &&
                       o.last_picture->height == 720 && check(*o.last_picture);
            },
            20s);
    };
    // Luma of red is 63 and of blue 32; black is 16 (BT.709 limited range).
    ASSERT_TRUE(shows([](const auto& picture) {
        return std::abs(picture.mean_yuv(1100, 600, 100, 80)[0] - 63) < 8;
    })) << texts(log);

    // Larger: 1600x900 scaled down to 1280x720, the blue corner at its bottom right.
    ASSERT_TRUE(server->set_screen_size(1600, 900, 200ms));
    EXPECT_TRUE(shows([](const auto& picture) {
        return picture.mean_yuv(1100, 600, 100, 80)[1] > 200 &&
               std::abs(picture.mean_yuv(100, 100, 200, 200)[0] - 63) < 8;
    })) << texts(log);

    // Smaller: 800x600 is not enlarged; it sits in the middle, black on either side.
    ASSERT_TRUE(server->set_screen_size(800, 600, 200ms));
    EXPECT_TRUE(shows([](const auto& picture) {
        return picture.mean_yuv(40, 300, 160, 100)[0] < 24 &&
               picture.mean_yuv(1080, 300, 160, 100)[0] < 24 &&
               std::abs(picture.mean_yuv(540, 260, 200, 200)[0] - 63) < 8;
    })) << texts(log);

    EXPECT_FALSE(log.first<cast_event::SourceLost>()) << texts(log);
    EXPECT_FALSE(log.first<cast_event::Ended>()) << texts(log);
    request_stop(cast.stop);
    CastResult result = join_cast_thread(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message << texts(log);
    EXPECT_EQ(*X11CapturePlatform(X11CaptureOptions{server->name()}).list_monitors(),
              std::vector<std::string>{"0: 800x600 @ 60 Hz"});
}

}  // namespace
}  // namespace tovimar
