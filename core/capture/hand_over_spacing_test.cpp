// The least distance between hand-overs, on a clock of the test's own: a screen that changes 60
// times a second, a cast that takes pictures at 60 fps (three quarters of its interval, 12.5 ms),
// and a capture thread that is busy for as long as each hand-over takes.
#include "core/capture/hand_over_spacing.hpp"

#include <gtest/gtest.h>

namespace tovimar {
namespace {

using namespace std::chrono_literals;
using Clock = HandOverSpacing::Clock;

constexpr std::chrono::nanoseconds kLeastDistance = 12'500us;

struct Outcome {
    int handed_over = 0;
    std::chrono::nanoseconds longest_wait{0};  // from a picture's arrival to its hand-over
};

// Pictures arrive every `period`; each waits for the capture's thread to be free and then until it
// is due. A picture that would still wait when the next one arrives is replaced by it, unseen (the
// newest picture wins), as in the portal layer.
Outcome feed(std::chrono::nanoseconds period, std::chrono::nanoseconds hand_over_length,
             int pictures) {
    HandOverSpacing spacing(kLeastDistance);
    const Clock::time_point start = Clock::time_point() + 1h;
    Clock::time_point busy_until = start;
    Outcome outcome;
    for (int i = 0; i < pictures; ++i) {
        const Clock::time_point arrived = start + i * period;
        const Clock::time_point due = spacing.due(std::max(arrived, busy_until));
        if (due >= arrived + period) {
            continue;
        }
        spacing.started(due);
        busy_until = due + hand_over_length;
        outcome.handed_over += 1;
        outcome.longest_wait = std::max(outcome.longest_wait, due - arrived);
    }
    return outcome;
}

// On a slow machine the engine's conversion inside the hand-over takes longer; as long as it ends
// before the next picture comes, every picture is handed over the moment it arrives. Counted from
// the end of each hand-over instead, any hand-over longer than 4.2 ms would push the next picture
// later, the delay would grow picture by picture, and pictures would be lost.
TEST(HandOverSpacing, ASlowHandOverDoesNotPushTheNextPictureLater) {
    const std::chrono::nanoseconds period60 = 16'667us;
    for (const std::chrono::nanoseconds length : {0ms, 2ms, 5ms, 9ms, 14ms, 16ms}) {
        const Outcome outcome = feed(period60, length, 600);
        EXPECT_EQ(outcome.handed_over, 600) << "hand-over of " << length.count() << " ns";
        EXPECT_EQ(outcome.longest_wait, 0ns) << "hand-over of " << length.count() << " ns";
    }
}

TEST(HandOverSpacing, PicturesSoonerThanTheLeastDistanceWaitForIt) {
    HandOverSpacing spacing(kLeastDistance);
    const Clock::time_point start = Clock::time_point() + 1h;
    EXPECT_EQ(spacing.due(start), start) << "the first picture goes at once";
    spacing.started(start);
    EXPECT_EQ(spacing.due(start + 3ms), start + kLeastDistance);
    EXPECT_EQ(spacing.due(start + 20ms), start + 20ms);
    // A held picture's hand-over starts late; the next is counted from that start.
    spacing.started(start + 13ms);
    EXPECT_EQ(spacing.due(start + 16ms), start + 13ms + kLeastDistance);

    // A screen changing 100 times a second is handed over at most 80 times a second.
    EXPECT_EQ(feed(10ms, 1ms, 100).handed_over, 80);

    HandOverSpacing none(0ns);
    none.started(start);
    EXPECT_EQ(none.due(start), start) << "no least distance: every picture at once";
}

}  // namespace
}  // namespace tovimar
