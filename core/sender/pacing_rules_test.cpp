// The frame limiter and the repeat schedule, at the frame rates users cast with.
#include <gtest/gtest.h>

#include "core/sender/pacing_rules.hpp"

namespace tovimar {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(ShouldTakeFrame, TakesAPictureAfterThreeQuartersOfTheInterval) {
    const Nanos interval60 = microseconds(1'000'000 / 60);  // 16,666 us
    EXPECT_TRUE(should_take_frame(true, false, microseconds(12'500), interval60));
    EXPECT_FALSE(should_take_frame(true, false, microseconds(12'000), interval60));
    // The first picture, and the first after a repeat, are always taken.
    EXPECT_TRUE(should_take_frame(false, false, Nanos(0), interval60));
    EXPECT_TRUE(should_take_frame(true, true, Nanos(0), interval60));
}

TEST(LimiterInstant, ThePicturesStatedHandOverUnlessItHasNone) {
    using Instant = std::chrono::steady_clock::time_point;
    const Instant arrived = Instant() + std::chrono::hours(1);
    struct Case {
        Instant stated, counted;
    };
    for (const Case test :
         {Case{arrived - milliseconds(3), arrived - milliseconds(3)}, Case{arrived, arrived},
          Case{Instant(), arrived}, Case{arrived + microseconds(1), arrived}}) {
        EXPECT_EQ(limiter_instant(test.stated, arrived), test.counted)
            << (test.stated - arrived).count() << " ns from the arrival";
    }
}

TEST(RepeatPeriod, SlowsDownWhileThePictureStandsStill) {
    const Nanos interval30 = microseconds(33'333);
    const Nanos still = milliseconds(100);
    // A source at 20 pictures per second: the first repeat waits 1.5 x the 50 ms gap.
    EXPECT_EQ(repeat_period(0, milliseconds(50), interval30, still), milliseconds(75));
    EXPECT_EQ(repeat_period(0, milliseconds(10), interval30, still), interval30);
    for (std::uint32_t count = 1; count < kFastRepeats; ++count) {
        EXPECT_EQ(repeat_period(count, milliseconds(50), interval30, still), interval30);
    }
    EXPECT_EQ(repeat_period(kFastRepeats, milliseconds(50), interval30, still), still);
    // At 5 fps the interval is longer than the still period and stays.
    EXPECT_EQ(repeat_period(20, milliseconds(50), milliseconds(200), still), milliseconds(200));
}

TEST(GapAverage, LongGapsCountAsAHundredMilliseconds) {
    EXPECT_EQ(next_gap_average(milliseconds(40), milliseconds(400)),
              (3 * milliseconds(40) + milliseconds(100)) / 4);
    Nanos average = microseconds(33'333);
    for (int i = 0; i < 50; ++i) {
        average = next_gap_average(average, milliseconds(50));
    }
    double average_ms = std::chrono::duration<double, std::milli>(average).count();
    EXPECT_NEAR(average_ms, 50.0, 0.01);
}

}  // namespace
}  // namespace tovimar
