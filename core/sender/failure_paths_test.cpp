// The failure paths of a running cast: a receiver (or a link) that cannot take the stream makes
// the bitrate step down, and a stop always ends the cast and delivers its result within a few
// seconds, whatever the receiver or the external encoder program is doing at that moment.
#include <gtest/gtest.h>

#include "core/encode/testing/scoped_environment.hpp"
#include "core/sender/testing/network_fault_fixture.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using testing::NetworkFaultTest;
using testing::NoisyScreen;

// What a stop may take beyond the limits it has to wait out: the engine's polls and joins on a
// loaded machine under the sanitizers. A stop's bound is the configured limit that it must wait
// out (none when it abandons what is stuck) plus this; what is stuck is always configured far
// longer, so a stop that waited for it fails the bound.
constexpr auto kStopAllowance = 5s;

class FailurePaths : public NetworkFaultTest {
  protected:
    // 8 Mbit/s of noise at 30 pictures a second: a stream that fills whatever it is given.
    CastConfig heavy_config() const {
        CastConfig c = config();
        c.bitrate = 8'000'000;
        return c;
    }
    std::shared_ptr<NoisyScreen> noise = std::make_shared<NoisyScreen>(640, 360, 33ms);
};

TEST_F(FailurePaths, AReceiverThatStopsReadingLowersTheBitrate) {
    CastConfig c = heavy_config();
    c.timings.link.session.silence_limit = 60s;  // the stalled writer is not given up meanwhile
    c.timings.link.session.close_limit = 500ms;  // the final close waits this for the writer
    CastHandle cast = start(c, noise);
    ASSERT_TRUE(events.wait_for<cast_event::Casting>());
    ASSERT_TRUE(wait_video_frames(10));
    receiver->set_reading(false);

    // Six drops within 4 s, at least 3 s after the start: 8,000,000 × 7 / 10.
    ASSERT_TRUE(events.wait_for_event(cast_event::Bitrate{5'600'000}, 20s));
    // The stop finds the writer stuck behind a receiver that reads nothing: the "bye" cannot go,
    // and the close gives up after its limit.
    auto [result, took] = stop_and_join(std::move(cast));
    EXPECT_LT(took, c.timings.link.session.close_limit + kStopAllowance);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped");
    EXPECT_GT(result->video_packets_dropped, 0u);
    EXPECT_GE(result->bitrate_changes, 1u);
    EXPECT_LE(result->final_bitrate, 5'600'000u);
    EXPECT_EQ(result->reconnects, 0u);
    EXPECT_EQ(events.count<cast_event::Reconnecting>(), 0);

    // The first two announcements: the starting bitrate, then the first step down.
    std::vector<std::uint32_t> announced;
    for (const CastEvent& event : events.events()) {
        if (const auto* bitrate = std::get_if<cast_event::Bitrate>(&event)) {
            announced.push_back(bitrate->bps);
        }
    }
    ASSERT_GE(announced.size(), 2u);
    EXPECT_EQ(announced[0], 8'000'000u);
    EXPECT_EQ(announced[1], 5'600'000u);
}

TEST_F(FailurePaths, SimulatedCongestionStepsDownOnceAndReopensTheEncoderWithAKeyFrame) {
    ScopedEnvironment congestion("TOVIMAR_SIMULATE_CONGESTION", "1");
    script_pictures();
    CastConfig c = config();
    c.bitrate = 8'000'000;
    CastHandle cast = start(c);
    ASSERT_TRUE(events.wait_for_event(cast_event::Bitrate{5'600'000}, 15s));
    const std::size_t before = receiver->observations().video.size();
    ASSERT_TRUE(wait_video_frames(before + 5));
    auto [result, took] = stop_and_join(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->bitrate_changes, 1u);
    EXPECT_EQ(result->final_bitrate, 5'600'000u);
    EXPECT_GT(result->duration_s, 5.0);

    // The reopened encoder starts with a key frame, within the frames that followed the change.
    const auto seen = receiver->observations();
    bool key_after_change = false;
    for (std::size_t i = before > 2 ? before - 2 : 0; i < seen.video.size(); ++i) {
        key_after_change = key_after_change || seen.video[i].key;
    }
    EXPECT_TRUE(key_after_change);
}

TEST_F(FailurePaths, AStopDuringAStalledCloseOfTheLostSessionDeliversTheResult) {
    // The receiver reads nothing more, then ends its session with a reason that makes the sender
    // reconnect: the network watch closes the old session, whose writer is stuck, while it holds
    // the session slot, and the picture threads wait for that slot. The close would wait its whole
    // (long) limit for the writer.
    CastConfig c = heavy_config();
    c.timings.link.session.close_limit = 30s;
    c.timings.link.session.silence_limit = 60s;
    CastHandle cast = start(c, noise);
    ASSERT_TRUE(wait_video_frames(10));
    receiver->set_reading(false);
    // The bitrate steps down only after six packets found the link's queue full: the writer is
    // stuck behind the receiver.
    ASSERT_TRUE(events.wait_for_event(cast_event::Bitrate{5'600'000}, 20s));
    receiver->send_bye("going_away");
    ASSERT_TRUE(events.wait_for<cast_event::Reconnecting>(10s));  // the close follows at once
    auto [result, took] = stop_and_join(std::move(cast));
    EXPECT_LT(took, c.timings.link.session.close_limit);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped");
    EXPECT_EQ(result->reconnects, 0u);
}

TEST_F(FailurePaths, AReceiverThatStopsReadingButKeepsSendingStatsIsLeftAndReachedAgain) {
    // Its statistics keep the session's reader content; the writer takes nothing for the silence
    // limit, which ends the session as lost, and the next connection reads again.
    receiver->update([](test_receiver::Options& o) { o.stats_interval = 100ms; });
    CastConfig c = heavy_config();
    c.timings.link.session.silence_limit = 2000ms;
    CastHandle cast = start(c, noise);
    ASSERT_TRUE(wait_video_frames(10));
    receiver->set_reading(false);
    ASSERT_TRUE(events.wait_for<cast_event::Reconnected>(30s));
    auto [result, took] = stop_and_join(std::move(cast));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped");
    EXPECT_GE(result->reconnects, 1u);
}

TEST_F(FailurePaths, AStopDuringAReconnectionAttemptThatGetsNoAnswerDeliversTheResult) {
    // The receiver takes the new connection and the TLS handshake, then never answers the hello
    // (the link would wait the whole reply limit for it).
    script_pictures();
    CastConfig c = config();
    c.timings.link.reply = 60s;
    CastHandle cast = start(c);
    ASSERT_TRUE(wait_video_frames(5));
    receiver->update(
        [](test_receiver::Options& o) { o.silent_at = test_receiver::SilentAt::Hello; });
    receiver->close_connection();
    ASSERT_TRUE(wait_receiver([](const auto& o) { return o.tls_handshakes >= 2; }, 15s));
    auto [result, took] = stop_and_join(std::move(cast));
    EXPECT_LT(took, kStopAllowance);
    EXPECT_LT(took, c.timings.link.reply);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped");
    EXPECT_EQ(result->reconnects, 0u);
}

TEST_F(FailurePaths, AStopDuringAStalledExternalEncoderDeliversTheResult) {
    // The external program never reads a picture: the first write waits on a full pipe.
    ScopedEnvironment external("TOVIMAR_FFMPEG_PROCESS", "");
    ScopedEnvironment program("TOVIMAR_FFMPEG", FAKE_FFMPEG_PATH);
    ScopedEnvironment mode("FAKE_FFMPEG_MODE", "stall");
    script_pictures();
    CastHandle cast = start(config());
    ASSERT_TRUE(events.wait_for<cast_event::Casting>());
    std::this_thread::sleep_for(700ms);  // the first picture is stuck in the program's input
    auto [result, took] = stop_and_join(std::move(cast));
    EXPECT_LT(took, kStopAllowance);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->end_reason, "stopped");
    EXPECT_EQ(result->video_packets_sent, 0u);
}

TEST_F(FailurePaths, AStalledExternalEncoderWithoutAStopEndsTheCastAsAnEncoderFailure) {
    ScopedEnvironment external("TOVIMAR_FFMPEG_PROCESS", "");
    ScopedEnvironment program("TOVIMAR_FFMPEG", FAKE_FFMPEG_PATH);
    ScopedEnvironment mode("FAKE_FFMPEG_MODE", "stall");
    script_pictures();
    CastResult result = join_cast_thread(start(config()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, "encoder");
    EXPECT_EQ(result.error().message.rfind("encoder: ffmpeg input: ", 0), 0u)
        << result.error().message;
}

}  // namespace
}  // namespace tovimar
