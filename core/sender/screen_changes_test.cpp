// The cast's frame limiter on a real screen (X11, the shared test display): a change that comes
// sooner after the last taken picture than the limiter takes pictures is read once it can be
// taken, so it reaches the cast also when the screen then stands still.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/capture/x11/testing/x_test_support.hpp"
#include "core/capture/x11/x11_platform.hpp"
#include "core/encode/nv12.hpp"
#include "core/sender/capture_run.hpp"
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
    CaptureFlagsSlot slot;
    slot.flags =
        CaptureFlags{make_cast_frame_sink(cast), std::make_shared<std::atomic<bool>>(false),
                     std::make_shared<std::atomic<bool>>(false), Clock::now(), nullptr};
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

    std::vector<std::uint8_t> newest(kWidth * kHeight * 3 / 2);
    ASSERT_TRUE(cast->mailbox.take(newest));
    EXPECT_EQ(newest[0], luma_of(255, 0, 0))
        << "the screen shows blue; green has luma " << int(luma_of(0, 255, 0));
    EXPECT_EQ(cast->mailbox.frames_taken(), cast->mailbox.frames_arrived())
        << "no picture was read only to be refused";
}

TEST(ScreenChanges, TheCaptureKeepsTheLimitersDistanceAtEveryFrameRate) {
    for (const std::uint32_t fps : {1u, 24u, 30u, 60u, 144u}) {
        CastConfig config;
        config.fps = fps;
        const Nanos interval = cast_capture_settings(config).frame_interval;
        ASSERT_GT(interval, 0ns);
        // The capture hands pictures over three quarters of this apart; the limiter must take them.
        EXPECT_TRUE(should_take_frame(true, false, interval - interval / 4,
                                      cast_frame_interval(config.fps)))
            << fps << " fps";
    }
}

}  // namespace
}  // namespace tovimar
