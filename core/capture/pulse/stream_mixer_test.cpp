/*
 * Exercises StreamMixer only through its public calls: each test adds streams, pushes raw float
 * bytes or silence, then drains with mix_into and checks both the returned frame count and the
 * interleaved samples left in `out`. Together the tests cover summing with clipping, frames split
 * across pushes, a lagging stream counted as silent, holes, the backlog bound and bytes for an
 * unknown stream.
 */
#include "core/capture/pulse/stream_mixer.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tovimar::pulse {
namespace {

// Copies the floats byte for byte, giving the native-endian layout that push_bytes expects.
std::vector<std::byte> bytes_of(const std::vector<float>& samples) {
    std::vector<std::byte> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

TEST(StreamMixer, SumsWhatEveryStreamHasAndKeepsTheRest) {
    StreamMixer mixer;
    mixer.add_stream(1);
    mixer.add_stream(2);
    // Stream 1 gets three frames and stream 2 two, so only two frames are common to both.
    mixer.push_bytes(1, bytes_of({0.5f, -0.5f, 0.25f, 0.25f, 0.1f, 0.1f}));
    mixer.push_bytes(2, bytes_of({0.25f, 0.25f, 0.9f, 0.9f}));

    std::vector<float> out;
    EXPECT_EQ(mixer.mix_into(out), 2u);
    // Frame by frame: 0.5+0.25=0.75, -0.5+0.25=-0.25, then 0.25+0.9=1.15 in both channels, clipped
    // to 1.0.
    EXPECT_EQ(out, (std::vector<float>{0.75f, -0.25f, 1.0f, 1.0f}));  // the second frame clipped

    // Stream 1's third frame waits for stream 2.
    EXPECT_EQ(mixer.mix_into(out), 0u);
    // mix_into replaces `out`, so a drain that yields nothing leaves it empty.
    EXPECT_TRUE(out.empty());
    mixer.push_bytes(2, bytes_of({0.2f, 0.2f}));
    EXPECT_EQ(mixer.mix_into(out), 1u);
    // Stream 1's held frame (0.1) plus the new one (0.2) in the left channel.
    EXPECT_FLOAT_EQ(out[0], 0.3f);
}

TEST(StreamMixer, JoinsFramesSplitAcrossPieces) {
    StreamMixer mixer;
    mixer.add_stream(1);
    const auto bytes = bytes_of({0.1f, 0.2f, 0.3f, 0.4f});
    std::vector<float> out;
    // 3 + 6 + 7 bytes: no piece ends on a frame boundary.
    mixer.push_bytes(1, std::span(bytes).first(3));
    EXPECT_EQ(mixer.mix_into(out), 0u);
    mixer.push_bytes(1, std::span(bytes).subspan(3, 6));
    EXPECT_EQ(mixer.mix_into(out), 1u);
    EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f}));
    mixer.push_bytes(1, std::span(bytes).subspan(9));
    EXPECT_EQ(mixer.mix_into(out), 1u);
    EXPECT_EQ(out, (std::vector<float>{0.3f, 0.4f}));
}

TEST(StreamMixer, AStreamFarBehindCountsAsSilent) {
    StreamMixer mixer({.max_lag_frames = 4, .max_buffered_frames = 100});
    mixer.add_stream(1);
    mixer.add_stream(2);
    std::vector<float> out;

    // With max_lag_frames 4, stream 2 (0 frames) is exactly 4 behind and still awaited; at 6
    // frames it is 6 behind, so all six pass with stream 2 silent.
    mixer.push_bytes(1, bytes_of(std::vector<float>(2 * 4, 0.5f)));  // 4 frames: within the lag
    EXPECT_EQ(mixer.mix_into(out), 0u);
    mixer.push_bytes(1, bytes_of(std::vector<float>(2 * 2, 0.5f)));  // 6 frames: too far ahead
    EXPECT_EQ(mixer.mix_into(out), 6u);
    EXPECT_EQ(out, std::vector<float>(12, 0.5f));

    // When the quiet stream plays again, its sound joins from now on.
    mixer.push_bytes(1, bytes_of({0.1f, 0.1f}));
    mixer.push_bytes(2, bytes_of({0.2f, 0.2f}));
    // Stream 2's skipped stretch is not owed later, so its new frame meets stream 1's new one:
    // 0.1+0.2.
    EXPECT_EQ(mixer.mix_into(out), 1u);
    EXPECT_FLOAT_EQ(out[0], 0.3f);
}

TEST(StreamMixer, HolesAreSilenceAndTheBacklogIsBounded) {
    // A backlog of three frames, so pushing five drops the oldest two.
    StreamMixer mixer({.max_lag_frames = 1920, .max_buffered_frames = 3});
    mixer.add_stream(1);
    std::vector<float> out;
    // 2 frames × 2 channels × 4 bytes = 16 bytes of silence.
    mixer.push_silence(1, 2 * 2 * sizeof(float));
    EXPECT_EQ(mixer.mix_into(out), 2u);
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));

    mixer.push_bytes(1, bytes_of({1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));  // 5 frames, 3 kept
    EXPECT_EQ(mixer.mix_into(out), 3u);
    EXPECT_EQ(out, (std::vector<float>{3, 3, 4, 4, 5, 5}));

    mixer.push_bytes(7, bytes_of({1, 1}));  // unknown stream: ignored
    mixer.remove_stream(1);
    // The only stream is gone and stream 7 was never added, so there is nothing to mix.
    EXPECT_EQ(mixer.mix_into(out), 0u);
}

}  // namespace
}  // namespace tovimar::pulse
