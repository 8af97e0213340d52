// The PulseAudio capture against a real sound server, with tone-player children as the programs
// whose sound is cast. Other tests may play tones on the same server at the same time: the window
// cases only assert what must be absent from their own target's tree, and the screen case only what
// must be present (and absent: its own descendant's tone, which nobody else plays).
#include "core/capture/pulse/pulse_sound_capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/pulse/testing/sound_test_peers.hpp"
#include "core/capture/source_lists.hpp"

namespace tovimar::pulse {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSoundServer;
using testing::tone;
using testing::TonePlayer;

// Tones are measured over the last second recorded.
constexpr std::size_t kMeasuredFrames = kSoundFramesPerSecond;
// How often (in recorded frames) the recording looks whether it has heard enough.
constexpr std::size_t kCheckEvery = kSoundFramesPerSecond / 4;
// Players start slowly on a loaded machine (sanitizers, parallel tests); give up only after this.
constexpr auto kRecordAtMost = 30s;
// A tone of the players' amplitude (0.3) measures about 0.0225; silence measures close to 0.
constexpr double kPresent = 0.003;
constexpr double kAbsent = 0.0003;

// Goertzel power of `hertz` in the left channel of the last `frames` frames, normalised so that a
// sine of amplitude a gives about a * a / 4. Fewer frames than that measure 0.
double tone_power(const std::vector<float>& samples, double hertz,
                  std::size_t frames = kMeasuredFrames) {
    const std::size_t total = samples.size() / 2;
    if (total < frames) {
        return 0.0;
    }
    const double coefficient =
        2.0 * std::cos(2.0 * std::numbers::pi * hertz / kSoundFramesPerSecond);
    double previous = 0.0;
    double before = 0.0;
    for (std::size_t frame = total - frames; frame < total; ++frame) {
        const double current = samples[2 * frame] + coefficient * previous - before;
        before = previous;
        previous = current;
    }
    const double power = previous * previous + before * before - coefficient * previous * before;
    return power / (static_cast<double>(frames) * static_cast<double>(frames));
}

// True when every tone of `hertz` is present in the last second recorded.
bool all_present(const std::vector<float>& samples, std::initializer_list<double> hertz) {
    for (double tone : hertz) {
        if (tone_power(samples, tone) <= kPresent) {
            return false;
        }
    }
    return true;
}

struct Recording {
    Result<void, CaptureError> result;
    std::vector<float> samples;
    std::size_t runs = 0;
    bool odd_run = false;
};

// Records until `heard_enough` holds for what was recorded (looked at every quarter second of
// sound) or `limit` has passed.
Recording record_until(PulseSoundCapture& capture, SoundTarget target,
                       const std::function<bool(const std::vector<float>&)>& heard_enough,
                       std::chrono::milliseconds limit = kRecordAtMost) {
    Recording recording{{}, {}, 0, false};
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t checked_frames = 0;
    recording.result = capture.capture_audio(
        target,
        [&] {
            const std::size_t frames = recording.samples.size() / 2;
            if (frames >= checked_frames + kCheckEvery) {
                checked_frames = frames;
                if (heard_enough(recording.samples)) {
                    return true;
                }
            }
            return std::chrono::steady_clock::now() >= end;
        },
        [&](std::span<const float> run) {
            ++recording.runs;
            recording.odd_run = recording.odd_run || run.size() % 2 != 0;
            recording.samples.insert(recording.samples.end(), run.begin(), run.end());
        });
    return recording;
}

class PulseSoundCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "PULSE_SERVER is not set: these tests need the PulseAudio server "
                            "that scripts/test starts";
        }
    }
    PulseSoundOptions options_{.timings = {.poll_period = 5ms, .setup_limit = 5000ms}};
};

// The window's process as the engine finds it: through the window's title.
std::optional<std::uint32_t> wait_for_window_process(const std::string& title) {
    const auto end = std::chrono::steady_clock::now() + kRecordAtMost;
    while (std::chrono::steady_clock::now() < end) {
        if (const auto pid = find_window_process(title)) {
            return pid;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST_F(PulseSoundCaptureTest, WindowGivesItsOwnProcessToneOnly) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "DISPLAY is not set: this test finds the tone's process by its window";
    }
    const std::string suffix = " " + std::to_string(getpid());
    TonePlayer other({"--frequency", "1000", "--title", "tovimar tone 1000" + suffix});
    TonePlayer wanted({"--frequency", "440", "--title", "tovimar tone 440" + suffix});
    const auto window_process = wait_for_window_process("tovimar tone 440" + suffix);
    ASSERT_TRUE(window_process.has_value());
    EXPECT_EQ(*window_process, wanted.pid());
    // The other player is found too, so it runs by the time the capture starts.
    EXPECT_EQ(wait_for_window_process("tovimar tone 1000" + suffix), other.pid());

    PulseSoundCapture capture(options_);
    const Recording recording = record_until(
        capture, window_process, [](const auto& samples) { return all_present(samples, {440}); });
    ASSERT_TRUE(recording.result.has_value()) << recording.result.error().display();
    EXPECT_FALSE(recording.odd_run);
    EXPECT_GT(tone_power(recording.samples, 440), kPresent);
    EXPECT_LT(tone_power(recording.samples, 1000), kAbsent);
}

TEST_F(PulseSoundCaptureTest, ScreenGivesEveryProgramButOurOwn) {
    TonePlayer first(tone(440), /*detached=*/true);
    TonePlayer second(tone(1000), /*detached=*/true);
    TonePlayer ours(tone(1700));  // a child of this program: left out like Tovimar's own sound
    PulseSoundCapture capture(options_);
    const Recording recording = record_until(capture, std::nullopt, [](const auto& samples) {
        return all_present(samples, {440, 1000});
    });
    ASSERT_TRUE(recording.result.has_value()) << recording.result.error().display();
    EXPECT_FALSE(recording.odd_run);
    EXPECT_GT(tone_power(recording.samples, 440), kPresent);
    EXPECT_GT(tone_power(recording.samples, 1000), kPresent);
    EXPECT_LT(tone_power(recording.samples, 1700), kAbsent);
}

TEST_F(PulseSoundCaptureTest, HearsADescendantThatStartsPlayingLater) {
    // The window's process plays nothing itself; its child starts a stream after the capture
    // has set up, so it is found through the sink-input events and the parent walk.
    TonePlayer window_process({"--frequency", "440", "--from-child", "--delay-ms", "800"});
    PulseSoundCapture capture(options_);
    const Recording recording =
        record_until(capture, window_process.pid(),
                     [](const auto& samples) { return all_present(samples, {440}); });
    ASSERT_TRUE(recording.result.has_value()) << recording.result.error().display();
    EXPECT_GT(tone_power(recording.samples, 440), kPresent);
}

TEST_F(PulseSoundCaptureTest, DefaultOutputRecordsEveryone) {
    // What the capture falls back to when single streams cannot be recorded: the whole output,
    // so a window capture also hears the other program.
    TonePlayer wanted(tone(440));
    TonePlayer other(tone(1000));
    options_.per_stream = false;
    PulseSoundCapture capture(options_);
    const Recording recording = record_until(capture, wanted.pid(), [](const auto& samples) {
        return all_present(samples, {440, 1000});
    });
    ASSERT_TRUE(recording.result.has_value()) << recording.result.error().display();
    EXPECT_FALSE(recording.odd_run);
    EXPECT_GT(tone_power(recording.samples, 440), kPresent);
    EXPECT_GT(tone_power(recording.samples, 1000), kPresent);
}

TEST_F(PulseSoundCaptureTest, StopFromTheStartDeliversNothing) {
    PulseSoundCapture capture(options_);
    for (const SoundTarget target : {SoundTarget{}, SoundTarget{1}}) {
        std::size_t runs = 0;
        const auto result = capture.capture_audio(
            target, [] { return true; }, [&](std::span<const float>) { ++runs; });
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(runs, 0u);
    }
}

TEST_F(PulseSoundCaptureTest, UnreachableServerIsAFailure) {
    options_.server = "unix:/nonexistent/tovimar-no-sound-server";
    PulseSoundCapture capture(options_);
    const Recording recording = record_until(
        capture, std::nullopt, [](const auto&) { return true; }, 10s);
    ASSERT_FALSE(recording.result.has_value());
    EXPECT_EQ(recording.result.error().kind(), CaptureError::Kind::Failed);
    EXPECT_NE(recording.result.error().text().find("sound server"), std::string::npos)
        << recording.result.error().text();
    EXPECT_EQ(recording.runs, 0u);
}

TEST_F(PulseSoundCaptureTest, LosingTheServerMidwayIsAFailure) {
    for (const bool per_stream : {true, false}) {
        PrivateSoundServer server;
        options_.server = server.address();
        options_.per_stream = per_stream;
        PulseSoundCapture capture(options_);
        // Wait until the server answers: a capture that sets up and stops at once succeeds.
        const auto ready_by = std::chrono::steady_clock::now() + kRecordAtMost;
        while (!capture.capture_audio(
            std::nullopt, [] { return true; }, [](auto) {})) {
            ASSERT_LT(std::chrono::steady_clock::now(), ready_by) << "no private sound server";
            std::this_thread::sleep_for(50ms);
        }
        // The server goes away while the capture runs (or, on a slow machine, while it sets
        // up): either way the capture ends with a failure instead of waiting for the stop.
        std::thread take_away([&] {
            std::this_thread::sleep_for(300ms);
            server.stop();
        });
        const auto give_up = std::chrono::steady_clock::now() + kRecordAtMost;
        const auto result = capture.capture_audio(
            std::nullopt, [&] { return std::chrono::steady_clock::now() >= give_up; }, [](auto) {});
        take_away.join();
        ASSERT_FALSE(result.has_value()) << (per_stream ? "per stream" : "default output");
        EXPECT_EQ(result.error().kind(), CaptureError::Kind::Failed);
        EXPECT_NE(result.error().text().find("sound server"), std::string::npos)
            << result.error().text();
    }
}

TEST_F(PulseSoundCaptureTest, FollowsAStreamMovedToAnotherOutput) {
    PrivateSoundServer server;
    ASSERT_TRUE(server.wait_until_ready(kRecordAtMost)) << "no private sound server";
    TonePlayer player({"--frequency", "440", "--server", server.address()});
    options_.server = server.address();
    PulseSoundCapture capture(options_);

    // Once the tone is heard, move its stream to the other sink; then it must be heard again
    // for a whole second after the move.
    std::optional<std::size_t> moved_at;
    const Recording recording = record_until(capture, player.pid(), [&](const auto& samples) {
        const std::size_t frames = samples.size() / 2;
        if (!moved_at) {
            if (all_present(samples, {440})) {
                const auto inputs = server.pactl("list short sink-inputs");
                if (inputs && !inputs->empty()) {
                    const std::string index = inputs->substr(0, inputs->find('\t'));
                    if (server.pactl("move-sink-input " + index + " private_other")) {
                        moved_at = frames;
                    }
                }
            }
            return false;
        }
        return frames >= *moved_at + kMeasuredFrames && all_present(samples, {440});
    });
    ASSERT_TRUE(recording.result.has_value()) << recording.result.error().display();
    ASSERT_TRUE(moved_at.has_value()) << "the stream was never moved";
    EXPECT_GE(recording.samples.size() / 2, *moved_at + kMeasuredFrames);
    EXPECT_GT(tone_power(recording.samples, 440), kPresent);
}

}  // namespace
}  // namespace tovimar::pulse
