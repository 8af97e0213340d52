// Sound chunking and stamping: the timeline of AAC frames, the fades at a change of process, the
// backlog bound, and the gaps that must not push the sound ahead of the picture.
#include <gtest/gtest.h>

#include <vector>

#include "core/sender/sound_packetizer.hpp"

namespace tovimar {
namespace {

constexpr std::uint32_t kFrame = 1024;
constexpr std::uint64_t kRate = 48'000;
// A frame's length rounded up to the microsecond, as a bound in the tests that need one.
constexpr std::uint64_t kFrameUs = (kFrame * 1'000'000 + kRate - 1) / kRate;

// The time of the sample with the given index, to the microsecond below.
std::uint64_t sample_time_us(std::uint64_t samples) {
    return samples * 1'000'000 / kRate;
}

// Whether a time since the packetizer's start is the time of a frame's first sample.
bool on_a_frame_boundary(std::uint64_t us) {
    const std::uint64_t frames = us * kRate / (kFrame * 1'000'000);
    return sample_time_us(frames * kFrame) == us || sample_time_us((frames + 1) * kFrame) == us;
}

struct Sent {
    std::vector<float> chunk;
    std::uint64_t pts;
};

// A packetizer whose sink records every chunk; every chunk gives a packet.
struct Recorder {
    std::vector<Sent> sent;
    SoundPacketizer packetizer;
    explicit Recorder(std::uint64_t start_us)
        : packetizer(kFrame, start_us, [this](std::span<const float> chunk, std::uint64_t pts) {
              sent.push_back({{chunk.begin(), chunk.end()}, pts});
              return true;
          }) {}
};

std::vector<float> constant(std::size_t frames, float value) {
    return std::vector<float>(frames * 2, value);
}

TEST(SoundPacketizer, StampsPacketsFromTheThreadStart) {
    Recorder r(5'000);
    // Sound that arrives as fast as the wall clock runs: 20 runs of 480 frames.
    for (std::uint64_t frames = 480; frames <= 20 * 480; frames += 480) {
        r.packetizer.add_samples(constant(480, 0.25f), 5'000 + sample_time_us(frames));
    }
    ASSERT_EQ(r.sent.size(), 9u);  // 9.375 frames arrived
    for (std::size_t n = 0; n < r.sent.size(); ++n) {
        EXPECT_EQ(r.sent[n].pts, 5'000 + sample_time_us(n * kFrame));
        EXPECT_EQ(r.sent[n].chunk.size(), 2 * kFrame);
    }
    EXPECT_EQ(r.packetizer.packets(), 9u);
}

// An hour of sound that arrives in runs of 480 frames, as a capture delivers it: every packet is
// stamped with the time of its first sample (to the microsecond below), so after the hour the
// sound is exactly where the sample count puts it, not ahead of the picture.
TEST(SoundPacketizer, StampsFollowTheSampleCountOverAnHour) {
    constexpr std::uint64_t kStart = 7'000;
    constexpr std::uint64_t kRun = 480;
    constexpr std::uint64_t kHour = 3600 * kRate;  // frames
    std::uint64_t packets = 0;
    std::uint64_t misplaced = 0;
    std::uint64_t last_pts = 0;
    SoundPacketizer packetizer(kFrame, kStart, [&](std::span<const float>, std::uint64_t pts) {
        // The packet's first sample is sample number packets x 1024:
        // its exact time is that count / 48,000 s.
        const std::uint64_t first_sample = packets * kFrame;
        const std::uint64_t since = pts - kStart;
        const bool at_its_sample = pts >= kStart && since * kRate <= first_sample * 1'000'000 &&
                                   first_sample * 1'000'000 < (since + 1) * kRate;
        misplaced += at_its_sample ? 0 : 1;
        last_pts = pts;
        ++packets;
        return true;
    });
    const std::vector<float> run = constant(kRun, 0.1f);
    for (std::uint64_t fed = kRun; fed <= kHour; fed += kRun) {
        packetizer.add_samples(run, kStart + sample_time_us(fed));
    }
    EXPECT_EQ(packets, kHour / kFrame);
    EXPECT_EQ(misplaced, 0u);
    // The last packet's first sample is 1024 samples before the end of the hour.
    EXPECT_EQ(last_pts, kStart + sample_time_us(kHour - kFrame));
}

TEST(SoundPacketizer, AGapAdvancesTheTimelineToTheWallClock) {
    Recorder r(0);
    r.packetizer.add_samples(constant(kFrame, 0.5f), kFrameUs);
    ASSERT_EQ(r.sent.size(), 1u);
    // Nothing for a second (a silent window that delivers no samples), then 100 frames of sound.
    std::uint64_t now = 1'000'000 + kFrameUs;
    r.packetizer.add_samples(constant(100, 0.5f), now);
    r.packetizer.add_samples(constant(kFrame, 0.5f), now + kFrameUs);
    const Sent& after_gap = r.sent.back();
    // The sound after the gap is stamped within one frame of the wall clock, not right after the
    // first packet.
    EXPECT_GE(after_gap.pts + 2 * kFrameUs, now);
    EXPECT_LE(after_gap.pts, now + kFrameUs);
    EXPECT_TRUE(on_a_frame_boundary(after_gap.pts));  // still on the sound clock
}

TEST(SoundPacketizer, FadesOutAndInAtAChangeOfProcess) {
    Recorder r(0);
    r.packetizer.add_samples(constant(1000, 1.0f), 1000 * 1'000'000 / 48'000);
    r.packetizer.fade_out_and_flush();
    // 1000 frames + 480 of fade, padded with silence to 2 whole chunks.
    ASSERT_EQ(r.sent.size(), 2u);
    const std::vector<float>& tail = r.sent[0].chunk;
    EXPECT_FLOAT_EQ(tail[2 * 999], 1.0f);
    EXPECT_FLOAT_EQ(tail[2 * 1000], 1.0f - 1.0f / 480);           // first fade frame
    EXPECT_FLOAT_EQ(r.sent[1].chunk[2 * (1479 - kFrame)], 0.0f);  // the 480th fade frame
    EXPECT_EQ(r.packetizer.buffered_samples(), 0u);

    r.packetizer.add_samples(constant(kFrame, 1.0f), 3 * kFrameUs);
    ASSERT_EQ(r.sent.size(), 3u);
    const std::vector<float>& fresh = r.sent[2].chunk;
    EXPECT_FLOAT_EQ(fresh[0], 0.0f);        // gain 0 for the first frame after a change
    EXPECT_FLOAT_EQ(fresh[2 * 240], 0.5f);  // half way
    EXPECT_FLOAT_EQ(fresh[2 * 480], 1.0f);  // full gain from the 481st frame
}

TEST(SoundPacketizer, ABacklogIsCutToTheNewestFourChunks) {
    // A sink that cannot keep up: it yields no packet, and the chunks still leave the buffer, so
    // build the backlog by handing over more than 48 chunks at once.
    Recorder r(0);
    std::vector<float> burst = constant(49 * kFrame + 10, 0.1f);
    burst[burst.size() - 1] = 0.9f;
    r.packetizer.add_samples(burst, 49 * kFrameUs + 10'000);
    // Only the newest 4 chunks were encoded, stamped where they belong on the timeline.
    ASSERT_EQ(r.sent.size(), 4u);
    EXPECT_EQ(r.sent.back().chunk.back(), 0.9f);
    EXPECT_GE(r.sent.front().pts, 44 * kFrameUs);
}

}  // namespace
}  // namespace tovimar
