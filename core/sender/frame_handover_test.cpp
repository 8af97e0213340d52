// The capture's side of the frame pipeline: pictures go through the frame limiter and the mailbox
// to the encode thread without waiting for the pipeline, whose lock an encode in progress holds.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "core/encode/nv12.hpp"
#include "core/sender/pipeline.hpp"
#include "core/sender/testing/bare_cast.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;

struct Colour {
    std::uint8_t blue, green, red;
};

std::vector<std::uint8_t> bgra(Colour colour) {
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
        pixels.insert(pixels.end(), {colour.blue, colour.green, colour.red, 255});
    }
    return pixels;
}

std::vector<std::uint8_t> nv12_of(const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> out(kWidth * kHeight * 3 / 2);
    EXPECT_TRUE(scale_to_nv12(pixels, kWidth * 4, kWidth, kHeight, kWidth, kHeight, out));
    return out;
}

// One cast's shared state at `fps`, without a session or threads.
std::shared_ptr<CastShared> make_cast(std::uint32_t fps) {
    CastConfig config;
    config.fps = fps;
    return testing::make_bare_cast(config, kWidth, kHeight);
}

// Hands a picture to the sink on a thread of its own, as the capture does; the sink's answer.
// `handed_over` is the instant the capture states as the start of the hand-over (default: now).
// The wait only guards against a sink that blocks on `held`: the test then reports it, lets the
// lock go and goes on instead of hanging.
std::optional<SinkAnswer> deliver(FrameSink& sink, const std::vector<std::uint8_t>& pixels,
                                  std::unique_lock<std::mutex>* held = nullptr,
                                  std::optional<Instant> handed_over = std::nullopt) {
    auto answer = std::async(std::launch::async, [&] {
        FrameView view;
        view.data = pixels.data();
        view.len = pixels.size();
        view.row_pitch = kWidth * 4;
        view.width = kWidth;
        view.height = kHeight;
        const auto now = handed_over.value_or(Clock::now());
        view.timing = FrameTiming{now, now, now};
        return sink(view);
    });
    if (answer.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the sink waited";
        if (held != nullptr) {
            held->unlock();
        }
        answer.wait();
        return std::nullopt;
    }
    return answer.get();
}

// An encode in progress holds the pipeline's lock for its whole length. At 1 picture a second the
// frame limiter does not take a picture that follows the last taken one at once, and takes the
// next one at once after a repeat; the newest taken picture waits in the mailbox.
TEST(FrameHandover, PicturesReachTheMailboxWhileAnEncodeHoldsThePipeline) {
    auto cast = make_cast(1);
    FrameSink sink = make_cast_frame_sink(cast);
    const auto red = bgra({0, 0, 255});
    const auto green = bgra({0, 255, 0});
    const auto blue = bgra({255, 0, 0});
    std::vector<std::uint8_t> picked(kWidth * kHeight * 3 / 2);
    {
        std::unique_lock encoding(cast->pipeline.mutex);
        struct Step {
            const std::vector<std::uint8_t>* picture;
            // The encode thread took the waiting picture, sent it and then a repeat just before.
            bool after_repeat;
            SinkAnswer answer;
            std::uint64_t arrived, taken;
        };
        for (const Step& step : {Step{&red, false, SinkAnswer::Taken, 1, 1},
                                 Step{&green, false, SinkAnswer::NotTaken, 2, 1},
                                 Step{&blue, true, SinkAnswer::Taken, 3, 2}}) {
            if (step.after_repeat) {
                ASSERT_TRUE(cast->mailbox.take(picked));
                cast->mailbox.note_sent(false);
                cast->mailbox.note_sent(true);
            }
            ASSERT_EQ(deliver(sink, *step.picture, &encoding), step.answer);
            EXPECT_EQ(cast->mailbox.frames_arrived(), step.arrived);
            EXPECT_EQ(cast->mailbox.frames_taken(), step.taken);
        }
        ASSERT_TRUE(cast->mailbox.take(picked));
        EXPECT_FALSE(cast->mailbox.take(picked)) << "one picture waits at most";
    }
    EXPECT_EQ(picked, nv12_of(blue));
}

// The limiter counts between the instants the capture states as the starts of its hand-overs, the
// instants it tells the capture to read from are counted from too (three quarters of the interval
// after the last taken one, 75 ms at 10 fps). A picture handed over 75 ms after the last one is
// taken even when the capture's thread gets it to the limiter at once after the last (it was held
// up inside the last hand-over, or the last one reached the limiter late); one handed over sooner
// is not taken, and the capture hears so.
TEST(FrameHandover, TheLimiterCountsFromTheHandOversTheCaptureStates) {
    struct Case {
        std::chrono::milliseconds after_last;  // from the last hand-over's stated start
        bool taken;
    };
    for (const Case test : {Case{75ms, true}, Case{90ms, true}, Case{74ms, false}}) {
        auto cast = make_cast(10);
        FrameSink sink = make_cast_frame_sink(cast);
        const Instant first = Clock::now() - 100ms;
        ASSERT_EQ(deliver(sink, bgra({0, 0, 255}), nullptr, first), SinkAnswer::Taken);
        ASSERT_EQ(deliver(sink, bgra({0, 255, 0}), nullptr, first + test.after_last),
                  test.taken ? SinkAnswer::Taken : SinkAnswer::NotTaken);
        EXPECT_EQ(cast->mailbox.frames_taken(), test.taken ? 2u : 1u)
            << test.after_last.count() << " ms after the last";
    }
    // A capture that states no hand-over, or one still to come, is counted at its arrival.
    auto cast = make_cast(10);
    FrameSink sink = make_cast_frame_sink(cast);
    ASSERT_EQ(deliver(sink, bgra({0, 0, 255})), SinkAnswer::Taken);
    ASSERT_EQ(deliver(sink, bgra({0, 255, 0}), nullptr, Instant()), SinkAnswer::NotTaken);
    ASSERT_EQ(deliver(sink, bgra({255, 0, 0}), nullptr, Clock::now() + 1h), SinkAnswer::NotTaken);
    EXPECT_EQ(cast->mailbox.frames_taken(), 1u);
}

// While a taken picture waits for the encode thread, the capture is held back: a newer picture
// would only replace it unseen. Taking it releases the capture and wakes it; so does the end of
// the encode thread, so a held capture hands over once more and hears that the cast is over. A
// picture the limiter refuses, or an empty one, leaves the capture free.
TEST(FrameHandover, TheCaptureIsHeldWhileATakenPictureWaitsForTheEncoder) {
    auto cast = make_cast(60);
    FrameSink sink = make_cast_frame_sink(cast);
    const std::shared_ptr<SinkReadiness>& readiness = cast->mailbox.readiness();
    int wakes = 0;
    const SinkReadiness::Waker waker = readiness->call_when_ready([&] { wakes += 1; });
    std::vector<std::uint8_t> picked(kWidth * kHeight * 3 / 2);

    const Instant first = Clock::now() - 1s;
    ASSERT_EQ(deliver(sink, bgra({0, 0, 255}), nullptr, first), SinkAnswer::Taken);
    EXPECT_FALSE(readiness->ready());
    ASSERT_TRUE(cast->mailbox.take(picked));
    EXPECT_TRUE(readiness->ready());
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(cast->mailbox.take(picked));
    EXPECT_EQ(wakes, 1) << "an empty mailbox wakes no one";

    ASSERT_EQ(deliver(sink, bgra({0, 255, 0}), nullptr, first + 1ms), SinkAnswer::NotTaken);
    EXPECT_TRUE(readiness->ready());
    FrameView empty;
    empty.timing = FrameTiming{Clock::now(), Clock::now(), Clock::now()};
    ASSERT_EQ(sink(empty), SinkAnswer::Taken);
    EXPECT_TRUE(readiness->ready()) << "a picture with nothing to show is not put in";

    ASSERT_EQ(deliver(sink, bgra({255, 0, 0})), SinkAnswer::Taken);
    EXPECT_FALSE(readiness->ready());
    cast->mailbox.close();
    EXPECT_TRUE(readiness->ready());
    EXPECT_EQ(wakes, 2);
}

TEST(FrameHandover, ClosedMailboxEndsTheCapture) {
    auto cast = make_cast(60);
    FrameSink sink = make_cast_frame_sink(cast);
    cast->mailbox.close();
    EXPECT_EQ(deliver(sink, bgra({0, 0, 255})), SinkAnswer::Stop);
    EXPECT_EQ(cast->mailbox.frames_arrived(), 0u);
}

// The capture is told from which instant the frame limiter takes its next picture: three quarters
// of an interval after the last taken picture's hand-over started, however long that hand-over
// took; at once after a repeat, and for the first picture of a new capture run (a switch), which
// is taken however soon it follows the last source's.
TEST(FrameHandover, TheCaptureIsToldWhenTheLimiterTakesTheNextPicture) {
    auto cast = make_cast(60);
    FrameSink sink = make_cast_frame_sink(cast);
    const std::shared_ptr<SinkReadiness>& readiness = cast->mailbox.readiness();
    const Nanos least = least_take_distance(cast_frame_interval(60));
    std::vector<std::uint8_t> picked(kWidth * kHeight * 3 / 2);
    EXPECT_EQ(readiness->takes_from(), Instant()) << "the first picture is taken at once";

    // A hand-over that started 40 ms ago and has only now ended (a slow conversion).
    const Instant started = Clock::now() - 40ms;
    ASSERT_EQ(deliver(sink, bgra({0, 0, 255}), nullptr, started), SinkAnswer::Taken);
    EXPECT_EQ(readiness->takes_from(), started + least);
    ASSERT_TRUE(cast->mailbox.take(picked));

    // A picture counted at that instant is taken; 1 µs sooner, it is refused.
    ASSERT_EQ(deliver(sink, bgra({0, 255, 0}), nullptr, started + least - 1us),
              SinkAnswer::NotTaken);
    EXPECT_EQ(cast->mailbox.frames_taken(), 1u);
    ASSERT_EQ(deliver(sink, bgra({0, 255, 0}), nullptr, started + least), SinkAnswer::Taken);
    EXPECT_EQ(cast->mailbox.frames_taken(), 2u);
    ASSERT_TRUE(cast->mailbox.take(picked));
    EXPECT_EQ(readiness->takes_from(), started + 2 * least);

    // After a repeat, at once, and the capture waiting for the later instant is woken.
    int wakes = 0;
    const SinkReadiness::Waker waker = readiness->call_when_ready([&] { wakes += 1; });
    cast->mailbox.note_sent(true);
    EXPECT_EQ(readiness->takes_from(), Instant());
    EXPECT_EQ(wakes, 1);
    cast->mailbox.note_sent(false);
    EXPECT_EQ(readiness->takes_from(), started + 2 * least);

    // A new capture run: its first picture at once, then the rule again.
    const Instant just_after = started + 2 * least + 1ms;
    cast->mailbox.start_new_run();
    EXPECT_EQ(readiness->takes_from(), Instant());
    ASSERT_EQ(deliver(sink, bgra({255, 0, 0}), nullptr, just_after), SinkAnswer::Taken);
    EXPECT_EQ(cast->mailbox.frames_taken(), 3u) << "a switched-to source's first picture";
    EXPECT_EQ(readiness->takes_from(), just_after + least);
}

// After a still moment (the encoder sends repeats) the screen changes twice, 3 ms apart. The first
// change is taken at once; the picture put in ends the repeat's allowance, so the capture is told
// at once to read the second no sooner than the limiter takes it, and a picture read at the
// instant it was told is taken, however the encoder's news of sending the first (and of a repeat
// that ended while the first waited) falls around the capture's look at the instant.
TEST(FrameHandover, ASecondChangeRightAfterARepeatIsTakenAtTheInstantTheCaptureIsTold) {
    enum class Sent { BeforeTheLook, AfterTheLook };
    struct Case {
        bool repeat_ended_while_waiting;  // a repeat's encode ended after the first was put in
        Sent first_sent;                  // the encoder's news that it sent the first picture
    };
    for (const Case test : {Case{false, Sent::AfterTheLook}, Case{true, Sent::AfterTheLook},
                            Case{false, Sent::BeforeTheLook}, Case{true, Sent::BeforeTheLook}}) {
        SCOPED_TRACE(::testing::Message()
                     << "repeat ended while waiting: " << test.repeat_ended_while_waiting
                     << ", sent " << (test.first_sent == Sent::AfterTheLook ? "after" : "before")
                     << " the look");
        auto cast = make_cast(60);
        FrameSink sink = make_cast_frame_sink(cast);
        const std::shared_ptr<SinkReadiness>& readiness = cast->mailbox.readiness();
        const Nanos least = least_take_distance(cast_frame_interval(60));
        std::vector<std::uint8_t> picked(kWidth * kHeight * 3 / 2);
        const Instant still = Clock::now() - 1s;
        ASSERT_EQ(deliver(sink, bgra({0, 0, 255}), nullptr, still), SinkAnswer::Taken);
        ASSERT_TRUE(cast->mailbox.take(picked));
        cast->mailbox.note_sent(false);
        cast->mailbox.note_sent(true);  // nothing new came: a repeat

        const Instant first = still + 500ms;
        ASSERT_EQ(deliver(sink, bgra({0, 255, 0}), nullptr, first), SinkAnswer::Taken)
            << "the first change after a repeat is taken at once";
        EXPECT_EQ(readiness->takes_from(), first + least);
        if (test.repeat_ended_while_waiting) {
            cast->mailbox.note_sent(true);
        }
        ASSERT_TRUE(cast->mailbox.take(picked));  // the capture is released and looks
        if (test.first_sent == Sent::BeforeTheLook) {
            cast->mailbox.note_sent(false);
        }
        const Instant told = readiness->takes_from();
        if (test.first_sent == Sent::AfterTheLook) {
            cast->mailbox.note_sent(false);
        }
        const Instant second = std::max(first + 3ms, told);
        EXPECT_EQ(deliver(sink, bgra({255, 0, 0}), nullptr, second), SinkAnswer::Taken);
        EXPECT_EQ(cast->mailbox.frames_taken(), 3u);
        ASSERT_TRUE(cast->mailbox.take(picked));
        EXPECT_EQ(picked, nv12_of(bgra({255, 0, 0})));
    }
}

}  // namespace
}  // namespace tovimar
