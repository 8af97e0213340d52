// The cast's frame limiter on a real screen (X11, the shared test display): a change that comes
// sooner after the last taken picture than the limiter takes pictures is read once it can be
// taken, so it reaches the cast also when the screen then stands still; and the cast's first
// capture reads nothing while the receiver connects.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/capture/x11/testing/x_test_support.hpp"
#include "core/capture/x11/x11_platform.hpp"
#include "core/encode/nv12.hpp"
#include "core/sender/capture_run.hpp"
#include "core/sender/picture_hand_over.hpp"
#include "core/sender/pipeline.hpp"
#include "core/sender/testing/bare_cast.hpp"

namespace tovimar {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;

// The luma of a window filled with one colour, as the cast converts it.
std::uint8_t luma_of(std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
        pixels.insert(pixels.end(), {blue, green, red, 255});
    }
    std::vector<std::uint8_t> out(kWidth * kHeight * 3 / 2);
    EXPECT_TRUE(scale_to_nv12(pixels, kWidth * 4, kWidth, kHeight, kWidth, kHeight, out));
    return out[0];
}

// The encoder's side of the mailbox: takes every picture at once, as an idle encoder does, so the
// capture is never held back; keeps the last one.
class IdleEncoder {
  public:
    explicit IdleEncoder(PictureMailbox& mailbox)
        : mailbox_(mailbox), last_(kWidth * kHeight * 3 / 2), thread_([this] { run(); }) {}
    ~IdleEncoder() { stop(); }

    // Stops taking pictures; the last one taken (a picture still waiting is taken first).
    const std::vector<std::uint8_t>& stop() {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
            mailbox_.take(last_);
        }
        return last_;
    }

  private:
    void run() {
        while (!done_.load()) {
            mailbox_.wait_for_picture(5ms);
            mailbox_.take(last_);
        }
    }

    PictureMailbox& mailbox_;
    std::vector<std::uint8_t> last_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

// The encode thread as the cast runs it: it encodes each picture it takes from the mailbox (here it
// only takes `encode` to do so, as x264 on one busy core), repeats the last picture when nothing
// new comes (at the cast's repeat periods, every 100 ms once the screen stands still), and tells
// the mailbox which of the two it sent.
class PacingEncoder {
  public:
    PacingEncoder(PictureMailbox& mailbox, Nanos interval, Nanos encode)
        : mailbox_(mailbox),
          interval_(interval),
          encode_(encode),
          taken_(kWidth * kHeight * 3 / 2),
          thread_([this] { run(); }) {}
    ~PacingEncoder() {
        done_ = true;
        thread_.join();
    }

    // The luma of the last picture sent as new; -1 before the first.
    int newest_luma() const {
        std::lock_guard lock(mutex_);
        return newest_luma_;
    }

  private:
    void run() {
        Clock::time_point last_send = Clock::now();
        bool has_picture = false;
        std::uint32_t repeats = 0;
        while (!done_.load()) {
            const Nanos period =
                repeat_period(repeats, mailbox_.gap_average(), interval_, kStillPeriod);
            const Nanos left = period - (Clock::now() - last_send);
            mailbox_.wait_for_picture(std::max<Nanos>(left, 1ms));
            if (mailbox_.take(taken_)) {
                std::this_thread::sleep_for(encode_);
                {
                    std::lock_guard lock(mutex_);
                    newest_luma_ = taken_[0];
                }
                mailbox_.note_sent(false);
                has_picture = true;
                repeats = 0;
                last_send = Clock::now();
            } else if (has_picture && Clock::now() - last_send >= period) {
                std::this_thread::sleep_for(encode_);
                mailbox_.note_sent(true);
                repeats += 1;
                last_send = Clock::now();
            }
        }
    }

    static constexpr Nanos kStillPeriod = 100ms;
    PictureMailbox& mailbox_;
    const Nanos interval_;
    const Nanos encode_;
    std::vector<std::uint8_t> taken_;
    mutable std::mutex mutex_;
    int newest_luma_ = -1;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

bool wait_for_taken(const PictureMailbox& mailbox, std::uint64_t count) {
    for (int i = 0; i < 500 && mailbox.frames_taken() < count; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return mailbox.frames_taken() >= count;
}

TEST(ScreenChanges, AQuickSecondChangeReachesTheCastWhenTheScreenThenStandsStill) {
    const std::optional<std::string> display = xtest::shared_display();
    if (!display) {
        GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (Xvfb)";
    }
    const std::string title = xtest::unique_title("quick changes");
    auto window = xtest::TestWindow::open(
        *display, {"--title", title, "--color", "ff0000", "--geometry", "64x36+0+0"});
    ASSERT_TRUE(window);

    // 10 pictures a second: the limiter takes a picture 75 ms after the last one at the soonest.
    CastConfig config;
    config.fps = 10;
    auto cast = testing::make_bare_cast(config, kWidth, kHeight);
    IdleEncoder encoder(cast->mailbox);
    CaptureFlagsSlot slot;
    slot.flags = CaptureFlags{
        make_cast_frame_sink(cast), std::make_shared<std::atomic<bool>>(false),
        std::make_shared<std::atomic<bool>>(false), Clock::now(), cast->mailbox.readiness()};
    CaptureSettings settings = cast_capture_settings(config);
    settings.draw_cursor = false;  // other tests may move the shared display's pointer
    X11CapturePlatform platform;
    auto capture = platform.start_capture(WindowSource{title}, slot, settings);
    ASSERT_TRUE(capture);

    ASSERT_TRUE(wait_for_taken(cast->mailbox, 1));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(window->command("color 00ff00"));
    ASSERT_TRUE(wait_for_taken(cast->mailbox, 2));
    // At once after the green picture was taken: far sooner than the limiter takes the next.
    ASSERT_TRUE(window->command("color 0000ff"));
    std::this_thread::sleep_for(500ms);
    (*capture)->stop();

    const std::vector<std::uint8_t>& newest = encoder.stop();
    EXPECT_EQ(newest[0], luma_of(255, 0, 0))
        << "the screen shows blue; green has luma " << int(luma_of(0, 255, 0));
    EXPECT_EQ(cast->mailbox.frames_taken(), cast->mailbox.frames_arrived())
        << "no picture was read only to be refused";
}

// After a still moment (the encoder sends repeats), the window changes twice, 4 ms apart: a program
// that paints twice, a typed character. The first change is taken at once after the repeat; the
// second must follow however the encoder's news of sending the first falls around the capture's
// read of it. The encoder takes 10.5 ms a picture, and each hand-over reaches the frame limiter
// 4 ms after its read (the capture's thread losing its core for a moment, as on one busy core).
// Both with the cast's own capture settings and with a capture that reads at the screen's pace
// (60 Hz) for a 30 fps cast, where only the limiter's instant says when to read.
TEST(ScreenChanges, TheSecondOfTwoQuickChangesAfterAStillMomentReachesTheEncoder) {
    const std::optional<std::string> display = xtest::shared_display();
    if (!display) {
        GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (Xvfb)";
    }
    const std::string title = xtest::unique_title("two quick changes");
    auto window = xtest::TestWindow::open(
        *display, {"--title", title, "--color", "000000", "--geometry", "64x36+0+0"});
    ASSERT_TRUE(window);

    struct Case {
        std::uint32_t fps;
        bool capture_knows_the_interval;
    };
    struct Colours {
        const char* first;
        const char* second;
        std::uint8_t blue, green, red;  // the second's
    };
    const Colours trials[] = {{"ff0000", "00ff00", 0, 255, 0},
                              {"0000ff", "ffffff", 255, 255, 255},
                              {"ffff00", "000000", 0, 0, 0},
                              {"00ffff", "ff00ff", 255, 0, 255}};
    for (const Case test : {Case{60, true}, Case{30, false}}) {
        SCOPED_TRACE(::testing::Message() << test.fps << " fps");
        CastConfig config;
        config.fps = test.fps;
        auto cast = testing::make_bare_cast(config, kWidth, kHeight);
        PacingEncoder encoder(cast->mailbox, cast_frame_interval(config.fps), 10500us);
        FrameSink cast_sink = make_cast_frame_sink(cast);
        FrameSink held_up_sink = [&](const FrameView& frame) {
            std::this_thread::sleep_for(4ms);
            return cast_sink(frame);
        };
        CaptureFlagsSlot slot;
        slot.flags = CaptureFlags{held_up_sink, std::make_shared<std::atomic<bool>>(false),
                                  std::make_shared<std::atomic<bool>>(false), Clock::now(),
                                  cast->mailbox.readiness()};
        CaptureSettings settings = cast_capture_settings(config);
        if (!test.capture_knows_the_interval) {
            settings.frame_interval = 0ns;
        }
        settings.draw_cursor = false;  // other tests may move the shared display's pointer
        X11CapturePlatform platform;
        auto capture = platform.start_capture(WindowSource{title}, slot, settings);
        ASSERT_TRUE(capture);

        int lost = 0;
        for (int round = 0; round < 4; ++round) {
            for (const Colours& trial : trials) {
                std::this_thread::sleep_for(300ms);  // still: the encoder repeats
                ASSERT_TRUE(window->command(std::string("color ") + trial.first));
                std::this_thread::sleep_for(4ms);
                ASSERT_TRUE(window->command(std::string("color ") + trial.second));
                const int wanted = luma_of(trial.blue, trial.green, trial.red);
                bool shown = false;
                for (int i = 0; i < 100 && !shown; ++i) {
                    std::this_thread::sleep_for(10ms);
                    shown = encoder.newest_luma() == wanted;
                }
                if (!shown) {
                    lost += 1;
                    ADD_FAILURE() << "round " << round << ": the encoder kept the first change ("
                                  << trial.first << ") of a screen that shows " << trial.second;
                }
            }
        }
        (*capture)->stop();
        EXPECT_EQ(lost, 0);
    }
}

// While the receiver connects, the cast's first capture has given the picture the cast starts with
// and reads nothing more: the screen changes meanwhile, and nothing is read or copied. Once the
// cast is attached, the screen as it is then is read, and it is the cast's first picture: the
// kept one, older, never goes.
TEST(ScreenChanges, NothingIsReadWhileTheReceiverConnectsAndTheNewestScreenIsTheFirstOnceAttached) {
    const std::optional<std::string> display = xtest::shared_display();
    if (!display) {
        GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (Xvfb)";
    }
    const std::string title = xtest::unique_title("connecting");
    auto window = xtest::TestWindow::open(
        *display, {"--title", title, "--color", "ff0000", "--geometry", "64x36+0+0"});
    ASSERT_TRUE(window);

    CastConfig config;
    config.fps = 60;
    auto cast = testing::make_bare_cast(config, kWidth, kHeight);
    // As the cast's first capture runs: paused by its own readiness, over the cast's.
    const std::shared_ptr<SinkReadiness> own = SinkReadiness::over(cast->mailbox.readiness());
    auto hand_over = std::make_shared<PictureHandOver>(own);
    std::atomic<int> read_before_attach = 0;
    FrameSink first_sink = PictureHandOver::sink_of(hand_over);
    std::atomic<bool> attached = false;
    FrameSink counting_sink = [&](const FrameView& frame) {
        if (!attached.load()) {
            read_before_attach += 1;
        }
        return first_sink(frame);
    };
    CaptureFlagsSlot slot;
    slot.flags = CaptureFlags{counting_sink, std::make_shared<std::atomic<bool>>(false),
                              std::make_shared<std::atomic<bool>>(false), Clock::now(), own};
    CaptureSettings settings = cast_capture_settings(config);
    settings.draw_cursor = false;
    X11CapturePlatform platform;
    auto capture = platform.start_capture(WindowSource{title}, slot, settings);
    ASSERT_TRUE(capture);
    for (int i = 0; i < 500 && !hand_over->first_size(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(hand_over->first_size());
    for (const char* colour : {"00ff00", "ffffff", "0000ff"}) {  // the person types the code
        ASSERT_TRUE(window->command(std::string("color ") + colour));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(read_before_attach.load(), 1) << "pictures read while the receiver connected";

    IdleEncoder encoder(cast->mailbox);
    attached = true;
    hand_over->attach(make_cast_frame_sink(cast));
    ASSERT_TRUE(wait_for_taken(cast->mailbox, 1));
    std::this_thread::sleep_for(300ms);  // a second picture would have come by now
    (*capture)->stop();
    EXPECT_EQ(encoder.stop()[0], luma_of(255, 0, 0)) << "the blue screen is not the one cast";
    EXPECT_EQ(cast->mailbox.frames_taken(), 1u) << "the kept red picture went first";
}

// What one hand-over looked like from the capture's side.
struct HandOverSeen {
    Clock::time_point read_started;
    Clock::time_point limiter_takes_from;  // the instant the capture was told before its read
    Clock::time_point ended;               // the hand-over (the conversion included) returned
};

TEST(ScreenChanges, ASlowHandOverDoesNotPushTheNextReadLater) {
    const std::optional<std::string> display = xtest::shared_display();
    if (!display) {
        GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (Xvfb)";
    }
    const std::string title = xtest::unique_title("slow hand-over");
    auto window = xtest::TestWindow::open(
        *display, {"--title", title, "--color", "ff0000", "--geometry", "64x36+0+0"});
    ASSERT_TRUE(window);

    // 60 pictures a second: the limiter takes a picture 12.5 ms after the last one at the soonest.
    // Each hand-over takes 30 ms (a conversion on a slow machine), and the screen has changed again
    // by its end. Counted from the start of each hand-over, the next read may start at once;
    // counted from its end, 12.5 ms later at every picture.
    CastConfig config;
    config.fps = 60;
    auto cast = testing::make_bare_cast(config, kWidth, kHeight);
    const Nanos least_distance = least_take_distance(cast_frame_interval(config.fps));
    std::mutex seen_mutex;
    std::vector<HandOverSeen> seen;
    int colour = 0;
    FrameSink cast_sink = make_cast_frame_sink(cast);
    FrameSink slow_sink = [&](const FrameView& frame) {
        const Clock::time_point takes_from = cast->mailbox.readiness()->takes_from();
        const SinkAnswer answer = cast_sink(frame);
        colour = (colour + 1) % 2;
        EXPECT_TRUE(window->command(colour == 0 ? "color ff0000" : "color 00ff00"));
        std::this_thread::sleep_for(30ms);
        std::lock_guard lock(seen_mutex);
        seen.push_back({frame.timing.read_started, takes_from, Clock::now()});
        return answer;
    };
    IdleEncoder encoder(cast->mailbox);
    CaptureFlagsSlot slot;
    slot.flags = CaptureFlags{slow_sink, std::make_shared<std::atomic<bool>>(false),
                              std::make_shared<std::atomic<bool>>(false), Clock::now(),
                              cast->mailbox.readiness()};
    CaptureSettings settings = cast_capture_settings(config);
    settings.draw_cursor = false;
    X11CapturePlatform platform;
    auto capture = platform.start_capture(WindowSource{title}, slot, settings);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(wait_for_taken(cast->mailbox, 12));
    (*capture)->stop();
    encoder.stop();

    std::lock_guard lock(seen_mutex);
    ASSERT_GE(seen.size(), 12u);
    int read_at_once = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].read_started, seen[i].limiter_takes_from)
            << "picture " << i << " was read before the frame limiter could take it";
        if (seen[i].read_started - seen[i - 1].ended < least_distance) {
            read_at_once += 1;
        }
    }
    EXPECT_GT(read_at_once, 0) << "every read waited the least distance after the hand-over before "
                                  "it: a slow hand-over lowers the rate";
    EXPECT_EQ(cast->mailbox.frames_taken(), cast->mailbox.frames_arrived())
        << "no picture was read only to be refused";
}

}  // namespace
}  // namespace tovimar
