// The engine's back-pressure as a capture sees it: held while a picture waits for the encoder,
// and one wake call when it is taken, to whichever capture is registered at that moment.
#include "core/capture/sink_readiness.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tovimar {
namespace {

TEST(SinkReadiness, AReleaseAfterAHoldWakesTheRegisteredCaptureOnce) {
    auto readiness = std::make_shared<SinkReadiness>();
    int wakes = 0;
    SinkReadiness::Waker waker = readiness->call_when_ready([&] { wakes += 1; });
    EXPECT_TRUE(readiness->ready());
    readiness->release();
    EXPECT_EQ(wakes, 0) << "nothing was held";
    readiness->hold();
    readiness->hold();  // a second picture replaced the first before the encoder took it
    EXPECT_FALSE(readiness->ready());
    readiness->release();
    readiness->release();
    EXPECT_TRUE(readiness->ready());
    EXPECT_EQ(wakes, 1);
}

TEST(SinkReadiness, AnEndedRegistrationIsNotWokenAndDoesNotSilenceTheNext) {
    auto readiness = std::make_shared<SinkReadiness>();
    int first_wakes = 0;
    int second_wakes = 0;
    SinkReadiness::Waker first = readiness->call_when_ready([&] { first_wakes += 1; });
    {
        SinkReadiness::Waker second = readiness->call_when_ready([&] { second_wakes += 1; });
        first = SinkReadiness::Waker();  // the earlier capture ends after the next one started
        readiness->hold();
        readiness->release();
    }
    readiness->hold();
    readiness->release();  // no capture is registered any more
    EXPECT_EQ(first_wakes, 0);
    EXPECT_EQ(second_wakes, 1);
}

// A capture that asks the person runs beside the one it is to replace: both are woken.
TEST(SinkReadiness, EveryLivingRegistrationIsWoken) {
    auto readiness = std::make_shared<SinkReadiness>();
    int running_wakes = 0;
    int asking_wakes = 0;
    SinkReadiness::Waker running = readiness->call_when_ready([&] { running_wakes += 1; });
    {
        SinkReadiness::Waker asking = readiness->call_when_ready([&] { asking_wakes += 1; });
        readiness->hold();
        readiness->release();
    }  // the person declined: the asking capture ends
    readiness->hold();
    readiness->release();
    EXPECT_EQ(running_wakes, 2) << "the running capture was no longer woken";
    EXPECT_EQ(asking_wakes, 1);
}

// Paused (the cast not attached yet) and held (a picture waiting for the encoder) are two reasons
// not to read: the sink is ready only when neither holds, and the capture is woken only when the
// last of them ends.
TEST(SinkReadiness, APauseAndAHoldEachKeepTheCaptureWaitingUntilBothAreOver) {
    struct Case {
        bool release_first;  // the encoder takes its picture before the cast is attached
    };
    for (const Case test : {Case{true}, Case{false}}) {
        auto readiness = std::make_shared<SinkReadiness>();
        int wakes = 0;
        SinkReadiness::Waker waker = readiness->call_when_ready([&] { wakes += 1; });
        readiness->pause();
        readiness->hold();
        readiness->take_from(SinkReadiness::Clock::time_point());  // sooner, but not ready
        if (test.release_first) {
            readiness->release();
        } else {
            readiness->resume();
        }
        EXPECT_FALSE(readiness->ready());
        EXPECT_EQ(wakes, 0);
        if (test.release_first) {
            readiness->resume();
        } else {
            readiness->release();
        }
        EXPECT_TRUE(readiness->ready());
        EXPECT_EQ(wakes, 1);
        readiness->resume();
        EXPECT_EQ(wakes, 1) << "nothing was paused";
    }
}

// A capture's own readiness over the cast's: its pause holds it alone (the capture it is to
// replace goes on, and hears every release), while the cast's hold and limiter instant reach it.
TEST(SinkReadiness, ACapturesOwnPauseHoldsItAloneAndTheCastsHoldReachesIt) {
    auto cast = std::make_shared<SinkReadiness>();
    auto own = SinkReadiness::over(cast);
    int running_wakes = 0;
    int own_wakes = 0;
    SinkReadiness::Waker running = cast->call_when_ready([&] { running_wakes += 1; });
    SinkReadiness::Waker asking = own->call_when_ready([&] { own_wakes += 1; });

    own->pause();  // the asking capture's first picture is kept
    EXPECT_FALSE(own->ready());
    EXPECT_TRUE(cast->ready()) << "the running capture is held by another's pause";
    cast->hold();
    cast->release();
    EXPECT_EQ(running_wakes, 1);

    const auto later = SinkReadiness::Clock::now() + std::chrono::seconds(1);
    cast->take_from(later);
    EXPECT_EQ(own->takes_from(), later);
    cast->hold();
    EXPECT_FALSE(own->resume()) << "nothing was kept";
    EXPECT_FALSE(own->ready()) << "the cast's hold does not reach its capture";
    own_wakes = 0;
    cast->release();
    EXPECT_TRUE(own->ready());
    EXPECT_EQ(own_wakes, 1);

    asking = SinkReadiness::Waker();  // the asking capture ends: no wake call to it any more
    cast->hold();
    cast->release();
    EXPECT_EQ(own_wakes, 1);
}

// While paused, a capture that keeps a change says so, and the resume tells the engine that a
// newer picture is on its way; a capture that is not paused promises nothing.
TEST(SinkReadiness, AResumeTellsWhetherTheCaptureKeptAChange) {
    auto own = SinkReadiness::over(std::make_shared<SinkReadiness>());
    EXPECT_FALSE(own->keep_for_resume()) << "not paused: nothing to promise";
    own->pause();
    EXPECT_FALSE(own->resume());
    own->pause();
    EXPECT_TRUE(own->keep_for_resume());
    EXPECT_TRUE(own->resume());
    own->pause();  // a new pause starts with nothing kept
    EXPECT_FALSE(own->resume());
}

// A capture that finds it cannot read the change it promised says so: before the resume, the
// promise is withdrawn; after a resume that counted on it, the engine's stand-in runs, once.
TEST(SinkReadiness, AChangeThatCannotBeReadWithdrawsThePromiseOrCallsTheStandIn) {
    auto own = SinkReadiness::over(std::make_shared<SinkReadiness>());
    int stand_ins = 0;
    const auto stand_in = [&] { stand_ins += 1; };

    own->pause();
    EXPECT_TRUE(own->keep_for_resume());
    own->kept_change_unreadable();
    EXPECT_FALSE(own->resume(stand_in)) << "the promise was withdrawn";
    own->kept_change_unreadable();
    EXPECT_EQ(stand_ins, 0) << "nothing was counted on";

    own->pause();
    EXPECT_TRUE(own->keep_for_resume());
    EXPECT_TRUE(own->resume(stand_in));
    EXPECT_EQ(stand_ins, 0);
    own->kept_change_unreadable();
    own->kept_change_unreadable();
    EXPECT_EQ(stand_ins, 1);
}

}  // namespace
}  // namespace tovimar
