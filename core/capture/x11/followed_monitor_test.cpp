// Following the captured monitor through changes of the screen's layout, without an X server: the
// monitors are given as RandR would list them (names are atoms; None for the whole screen of a
// server that lists no monitor).
#include <gtest/gtest.h>
// X11 after gtest: Xlib defines macros (None, Bool) that clash with gtest names.
#include "core/capture/x11/followed_monitor.hpp"

namespace tovimar {
namespace {

constexpr Atom kLeft = 301;
constexpr Atom kRight = 302;

X11Monitor monitor(Atom name, int x, std::uint32_t width, std::uint32_t height) {
    return X11Monitor{name, x, 0, width, height, 60};
}

TEST(FollowMonitor, FollowsItsNameThroughChangesOnTheScreenAndEndsWhenTheNameIsGone) {
    const X11Monitor right = monitor(kRight, 1280, 1280, 720);
    const X11Monitor whole{None, 0, 0, 800, 600, 0};
    struct Case {
        const char* what;
        X11Monitor captured;
        std::uint32_t index;
        std::vector<X11Monitor> now;
        std::optional<std::uint32_t> index_now;  // nothing: gone
        X11Monitor monitor_now;                  // its name and rectangle
        X11Monitor screen{None, 0, 0, 4000, 4000, 0};
    };
    const Case cases[] = {
        {"a new resolution",
         right,
         1,
         {monitor(kLeft, 0, 1280, 720), monitor(kRight, 1280, 1600, 900)},
         1,
         monitor(kRight, 1280, 1600, 900)},
        {"the monitor before it removed",
         right,
         1,
         {monitor(kRight, 0, 1280, 720)},
         0,
         monitor(kRight, 0, 1280, 720)},
        {"another monitor in its place",
         right,
         1,
         {monitor(kLeft, 0, 1280, 720), monitor(kLeft + 10, 1280, 1280, 720)},
         std::nullopt,
         {}},
        {"only another monitor lit", right, 1, {monitor(kLeft, 0, 800, 600)}, std::nullopt, {}},
        {"no monitor lit: the whole screen, known by the same name",
         right,
         1,
         {whole},
         0,
         X11Monitor{kRight, 0, 0, 800, 600, 0}},
        {"a nameless screen keeps its place",
         whole,
         0,
         {monitor(kLeft, 0, 1024, 768)},
         0,
         monitor(kLeft, 0, 1024, 768)},
        {"a nameless screen's place gone",
         X11Monitor{None, 0, 0, 800, 600, 0},
         1,
         {whole},
         std::nullopt,
         {}},
        {"reported beyond a screen that shrank: the part on the screen",
         right,
         1,
         {monitor(kLeft, 0, 1280, 720), monitor(kRight, 1280, 1280, 720)},
         1,
         monitor(kRight, 1280, 320, 600),
         X11Monitor{None, 0, 0, 1600, 600, 0}},
        {"wholly beyond the screen: as reported",
         right,
         1,
         {monitor(kLeft, 0, 1280, 720), monitor(kRight, 1280, 1280, 720)},
         1,
         monitor(kRight, 1280, 1280, 720),
         X11Monitor{None, 0, 0, 1280, 720, 0}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const auto followed = follow_monitor(test.captured, test.index, test.now, test.screen);
        ASSERT_EQ(followed.has_value(), test.index_now.has_value());
        if (!followed) {
            continue;
        }
        EXPECT_EQ(followed->index, *test.index_now);
        EXPECT_TRUE(same_rectangle(followed->monitor, test.monitor_now));
        EXPECT_EQ(followed->monitor.name, test.monitor_now.name);
    }
}

}  // namespace
}  // namespace tovimar
