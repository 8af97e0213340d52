/*
 * Checks the fake against what its header promises: scripts play in queue order and record each
 * target, a stop that is true at once delivers nothing, and Repeat and unscripted calls run on a
 * thread until the stop check turns true. Recorded is the sink in every test, keeping each run's
 * size and all samples in order.
 */
#include "core/capture/testing/fake_sound_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tovimar {
namespace {

struct Recorded {
    std::vector<std::size_t> run_sizes;
    std::vector<float> samples;
    // The lambda captures this, so the Recorded must outlive every call that uses its sink.
    SoundSampleSink sink() {
        return [this](std::span<const float> run) {
            run_sizes.push_back(run.size());
            samples.insert(samples.end(), run.begin(), run.end());
        };
    }
};

TEST(FakeSoundCapture, PlaysScriptsInOrderAndRecordsTargets) {
    FakeSoundCapture fake;
    fake.add_call(
        {FakeSoundCapture::tone(440, 480), FakeSoundCapture::silence(10), FakeSoundCapture::end()});
    fake.add_call({FakeSoundCapture::fail("device gone")});

    Recorded first;
    auto never = [] { return false; };
    EXPECT_TRUE(fake.capture_audio(4242, never, first.sink()).has_value());
    // 480 tone frames and 10 silent frames, two samples each, give runs of 960 and 20; end()
    // returns before anything further.
    EXPECT_EQ(first.run_sizes, (std::vector<std::size_t>{960, 20}));
    EXPECT_FLOAT_EQ(first.samples[0], 0.0f);
    EXPECT_FLOAT_EQ(first.samples[0], first.samples[1]);

    Recorded second;
    auto failed = fake.capture_audio(std::nullopt, never, second.sink());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CaptureError::failed("device gone"));
    EXPECT_TRUE(second.run_sizes.empty());

    EXPECT_EQ(fake.targets(), (std::vector<SoundTarget>{4242, std::nullopt}));
}

TEST(FakeSoundCapture, StopTrueFromTheStartDeliversNothing) {
    FakeSoundCapture fake;
    // The fail step is never reached, because the stop check is asked before the first step.
    fake.add_call({FakeSoundCapture::tone(440, 480), FakeSoundCapture::fail("unused")});
    Recorded recorded;
    EXPECT_TRUE(fake.capture_audio(
                        1, [] { return true; }, recorded.sink())
                    .has_value());
    EXPECT_TRUE(recorded.run_sizes.empty());
}

TEST(FakeSoundCapture, RepeatAndUnscriptedCallsRunUntilStopped) {
    FakeSoundCapture fake;
    fake.add_call({FakeSoundCapture::repeat(std::vector<float>(8, 0.25f))});

    std::atomic<bool> stop{false};
    Recorded repeated;
    std::thread capture([&] {
        EXPECT_TRUE(fake.capture_audio(
            7, [&] { return stop.load(); }, repeated.sink()));
    });
    ASSERT_TRUE(fake.wait_for_calls(1, std::chrono::seconds(5)));
    // Only one run is required, since a loaded machine may give fewer periods than 20 ms allows.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    capture.join();
    EXPECT_GE(repeated.run_sizes.size(), 1u);
    for (std::size_t size : repeated.run_sizes) {
        EXPECT_EQ(size, 8u);
    }

    // No script left: the call waits for the stop check and delivers nothing.
    stop = false;
    Recorded idle;
    std::thread unscripted([&] {
        EXPECT_TRUE(fake.capture_audio(
            std::nullopt, [&] { return stop.load(); }, idle.sink()));
    });
    // Waiting for the second call makes sure the stop is seen inside its idle wait.
    ASSERT_TRUE(fake.wait_for_calls(2, std::chrono::seconds(5)));
    stop = true;
    unscripted.join();
    EXPECT_TRUE(idle.run_sizes.empty());
}

}  // namespace
}  // namespace tovimar
