// The drawer on a real X server: what it puts on the screen carries the number it says it drew,
// its draw instants follow each other, and a screen it cannot draw on is refused with a reason.
#include "bench/cast_latency/screen_drawer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bench/cast_latency/frame_code.hpp"
#include "bench/cast_latency/test_pictures.hpp"
#include "core/capture/x11/testing/x_test_support.hpp"

namespace tovimar::cast_latency {
namespace {

// Each test runs once for every ContentKind in the instantiation below.
class ScreenDrawerOnX : public ::testing::TestWithParam<ContentKind> {};

TEST_P(ScreenDrawerOnX, TheScreenShowsTheNumbersItDrew) {
    // A private server with a 1920x1080 screen at depth 24, for this test alone.
    auto server = xtest::PrivateXServer::start("1920x1080x24");
    ASSERT_TRUE(server) << "Xvfb did not start";
    auto drawer = ScreenDrawer::open({server->name(), GetParam(), 60});
    ASSERT_TRUE(drawer) << drawer.error();
    EXPECT_EQ((*drawer)->width(), 1920);
    EXPECT_EQ((*drawer)->height(), 1080);
    (*drawer)->start();
    // Polls until at least ten pictures are drawn, about 150 ms after picture 0 at 60 fps.
    while ((*drawer)->drawn() < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (*drawer)->stop();
    // Read after stop, so no more pictures follow, and drawn - 1 is the one left on the screen.
    const std::uint32_t drawn = (*drawer)->drawn();

    int width = 0;
    int height = 0;
    const auto pixels = testing::read_screen(server->name(), width, height);
    ASSERT_FALSE(pixels.empty());
    const auto number =
        read_frame_code(testing::to_picture(pixels, width, height, width, width, height));
    EXPECT_EQ(number, std::optional<std::uint16_t>(drawn - 1)) << "the last picture stays shown";

    // Draw instants must rise strictly from each picture to the next.
    for (std::uint32_t i = 1; i < drawn; ++i) {
        EXPECT_GT(*(*drawer)->draw_time(i), *(*drawer)->draw_time(i - 1));
    }
    // The number one past the last drawn picture has no instant.
    EXPECT_EQ((*drawer)->draw_time(drawn), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenDrawerOnX,
                         ::testing::Values(ContentKind::Desktop, ContentKind::FullMotion));

TEST(ScreenDrawer, RefusesWhatItCannotDraw) {
    auto small = xtest::PrivateXServer::start("320x240x24");
    ASSERT_TRUE(small);
    // 320x240 passes the rate and display checks, so the size check is the one that fails.
    auto refused = ScreenDrawer::open({small->name(), ContentKind::Desktop, 30});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the screen is 320x240; the drawer needs at least 640x360");

    // The rate is checked before the display is opened, so the small screen does not matter here.
    auto no_rate = ScreenDrawer::open({small->name(), ContentKind::Desktop, 0});
    ASSERT_FALSE(no_rate);
    EXPECT_EQ(no_rate.error(), "the frame rate must be between 1 and 240");

    // XOpenDisplay fails for this name, and the message quotes the name as given.
    auto nowhere = ScreenDrawer::open({":no-such-display", ContentKind::Desktop, 30});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "cannot open the X display \":no-such-display\"");
}

}  // namespace
}  // namespace tovimar::cast_latency
