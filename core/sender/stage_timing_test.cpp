// Per-stage timing: the percentiles of the histogram, and a picture's way from the screen to the
// link turned into its stages, with repeats and twice-written packets left out.
#include "core/sender/stage_timing.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using Instant = StageTiming::Instant;

TEST(DurationHistogram, PercentilesAreBucketMiddlesByNearestRank) {
    struct Case {
        std::vector<std::chrono::microseconds> durations;
        double fraction;
        double expected_ms;
    };
    const Case cases[] = {
        {{}, 0.5, 0.0},                              // nothing recorded
        {{1000us}, 0.5, 1.01},                       // the 20 µs bucket [1.00, 1.02) ms
        {{100us, 200us, 300us, 400us}, 0.5, 0.21},   // rank 2 of 4
        {{100us, 200us, 300us, 400us}, 0.95, 0.41},  // rank 4 of 4
        {{-5us}, 0.5, 0.01},                         // a clock step back counts as 0
        {{49'999us}, 0.5, 49.99},                    // the last fine bucket
        {{50'000us}, 0.5, 50.5},                     // the first 1 ms bucket
        {{250'400us}, 0.5, 250.5},
        {{3s}, 0.5, 1000.0},  // a second or more
    };
    for (const Case& test : cases) {
        DurationHistogram histogram;
        for (const auto duration : test.durations) {
            histogram.record(duration);
        }
        EXPECT_EQ(histogram.count(), test.durations.size());
        EXPECT_NEAR(histogram.percentile_ms(test.fraction), test.expected_ms, 1e-9)
            << test.durations.size() << " durations, fraction " << test.fraction;
    }
}

TEST(StageTiming, APicturesWayBecomesItsStages) {
    StageTiming timing;
    const Instant t0{1s};
    for (std::uint64_t n = 0; n < 10; ++n) {
        const Instant start = t0 + n * 16ms;
        const std::uint64_t pts = n * 16'000;
        timing.picture_handed_over(
            pts, {start, start + 1ms, start + 3ms, start + 3500us, start + 4ms, start + 4200us});
        timing.packet_out(pts, start + 9200us);
        timing.packet_written(pts, start + 9700us);
        timing.packet_written(pts, start + 12ms);  // counted once
    }
    // A repeat: its packet comes out and is written, but it was never handed over as new.
    timing.packet_out(999, t0);
    timing.packet_written(999, t0 + 1ms);

    const std::vector<StageFigures> expected = {
        {"wait", 10, 1.01, 1.01},    {"read", 10, 2.01, 2.01},  {"lock", 10, 0.51, 0.51},
        {"convert", 10, 0.51, 0.51}, {"queue", 10, 0.21, 0.21}, {"encode", 10, 5.01, 5.01},
        {"send", 10, 0.51, 0.51},    {"total", 10, 9.71, 9.71},
    };
    const auto figures = timing.figures();
    ASSERT_EQ(figures.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(figures[i].stage, expected[i].stage);
        EXPECT_EQ(figures[i].count, expected[i].count) << expected[i].stage;
        EXPECT_NEAR(figures[i].p50_ms, expected[i].p50_ms, 1e-9) << expected[i].stage;
        EXPECT_NEAR(figures[i].p95_ms, expected[i].p95_ms, 1e-9) << expected[i].stage;
    }
}

TEST(StageTiming, PacketsWrittenOnAnotherThreadAreMatchedToTheirPictures) {
    StageTiming timing;
    constexpr std::uint64_t kPictures = 2000;
    std::atomic<std::uint64_t> out_up_to{0};
    std::atomic<std::uint64_t> written_up_to{0};
    std::thread writer([&] {
        for (std::uint64_t pts = 1; pts <= kPictures; ++pts) {
            while (out_up_to.load() < pts) {
                std::this_thread::yield();
            }
            timing.packet_written(pts, Instant{1s} + std::chrono::microseconds(pts) + 2ms);
            written_up_to.store(pts);
        }
    });
    for (std::uint64_t pts = 1; pts <= kPictures; ++pts) {
        const Instant at = Instant{1s} + std::chrono::microseconds(pts);
        // The link's queue is short: the encoder never runs far ahead of the writer.
        while (written_up_to.load() + 6 < pts) {
            std::this_thread::yield();
        }
        timing.picture_handed_over(pts, {at, at, at, at, at, at});
        timing.packet_out(pts, at + 1ms);
        out_up_to.store(pts);
    }
    writer.join();
    const auto figures = timing.figures();
    ASSERT_EQ(figures.back().stage, "total");
    EXPECT_EQ(figures.back().count, kPictures);
    EXPECT_NEAR(figures.back().p95_ms, 2.01, 1e-9);
}

}  // namespace
}  // namespace tovimar
