// Monitor and window lists read from real X servers: the shared test display, and servers of the
// test's own where a window manager or a changed monitor layout is needed.
#include <gtest/gtest.h>
// X11 after gtest: Xlib defines macros (None, Bool) that clash with gtest names.
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>

#include "core/capture/x11/testing/x_test_support.hpp"
#include "core/capture/x11/x11_platform.hpp"

namespace tovimar {
namespace {

using xtest::PrivateXServer;
using xtest::TestWindow;
using xtest::unique_title;

#define REQUIRE_DISPLAY()                                                          \
    const std::optional<std::string> display = xtest::shared_display();            \
    if (!display) {                                                                \
        GTEST_SKIP() << "DISPLAY is not set: these tests need an X server (Xvfb)"; \
    }

std::vector<std::string> titles_with(const std::vector<std::string>& titles,
                                     const std::string& marker) {
    std::vector<std::string> found;
    std::copy_if(titles.begin(), titles.end(), std::back_inserter(found),
                 [&](const std::string& title) { return title.find(marker) != std::string::npos; });
    return found;
}

TEST(X11Lists, UnreachableDisplayIsAFailureNotACrash) {
    X11CaptureOptions options;
    options.display_name = ":64999";  // no server there
    X11CapturePlatform platform(options);
    auto monitors = platform.list_monitors();
    ASSERT_FALSE(monitors);
    EXPECT_EQ(monitors.error().display(),
              "capture failed: An X11 call failed: cannot open the X display \":64999\"");
    EXPECT_FALSE(platform.list_windows());
    EXPECT_FALSE(platform.find_window_process("Notes"));
    CaptureFlagsSlot slot;
    EXPECT_FALSE(platform.start_capture(MonitorSource{0}, slot, {}));
}

TEST(X11Lists, MonitorLabelOfTheSharedScreen) {
    REQUIRE_DISPLAY();
    auto labels = X11CapturePlatform().list_monitors();
    ASSERT_TRUE(labels) << labels.error().display();
    ASSERT_FALSE(labels->empty());
    EXPECT_EQ(labels->front().rfind("0: ", 0), 0u) << labels->front();
    // The test run's Xvfb is 1920x1080 and reports no refresh rate.
    if (display && std::getenv("TOVIMAR_SERVICE_DIR") != nullptr) {
        EXPECT_EQ(*labels, std::vector<std::string>{"0: 1920x1080 @ 0 Hz"});
    }
}

TEST(X11Lists, TwoVirtualMonitorsAreListedInOrder) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1280x720x24");
    ASSERT_TRUE(server) << "could not start a private Xvfb";
    X11CaptureOptions options;
    options.display_name = server->name();
    X11CapturePlatform platform(options);
    ASSERT_EQ(*platform.list_monitors(), std::vector<std::string>{"0: 1280x720 @ 0 Hz"});

    ASSERT_TRUE(server->run({"xrandr", "--setmonitor", "left", "640/0x720/0+0+0", "screen"}));
    ASSERT_TRUE(server->run({"xrandr", "--setmonitor", "right", "640/0x720/0+640+0", "none"}));
    EXPECT_EQ(*platform.list_monitors(),
              (std::vector<std::string>{"0: 640x720 @ 0 Hz", "1: 640x720 @ 0 Hz"}));
}

// With every output switched off (for a moment while a display tool changes the screen's size, or
// for good) RandR lists no monitor: the screen is then one monitor, the whole of it at its size
// now.
TEST(X11Lists, ScreenWithNoMonitorLitIsListedWhole) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1280x720x24");
    ASSERT_TRUE(server) << "could not start a private Xvfb";
    ASSERT_TRUE(server->run({"xrandr", "--fb", "800x600", "--output", "screen", "--off"}));
    X11CaptureOptions options;
    options.display_name = server->name();
    auto labels = X11CapturePlatform(options).list_monitors();
    ASSERT_TRUE(labels) << labels.error().display();
    EXPECT_EQ(*labels, std::vector<std::string>{"0: 800x600 @ 0 Hz"});
}

TEST(X11Lists, WindowFilterAndOrderOnRealWindows) {
    REQUIRE_DISPLAY();
    const std::string marker = unique_title("list");
    std::vector<std::unique_ptr<TestWindow>> windows;
    const auto open = [&](std::vector<std::string> arguments) {
        windows.push_back(TestWindow::open(*display, arguments));
        ASSERT_TRUE(windows.back()) << "helper window did not come up";
    };
    open({"--title", "  " + marker + " Notes  "});
    open({"--title", marker + " Notes"});  // the same title after trimming
    open({"--title", marker + " b"});
    open({"--title", marker + " B"});
    open({"--title", marker + " a"});
    open({"--title", marker + " ab"});
    open({"--title", marker + " setup.EXE"});
    open({"--title", marker + " tool", "--type", "utility"});
    open({"--title", marker + " child", "--transient"});
    open({"--title", marker + " popup", "--override-redirect"});
    open({"--title", marker + " hidden", "--unmapped"});
    open({"--raw-title", "ff" + std::string("41")});  // not UTF-8: left out, no failure

    // A window of this very program is never offered.
    Display* own = XOpenDisplay(display->c_str());
    ASSERT_NE(own, nullptr);
    const Window own_window =
        XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 50, 50, 0, 0, 0);
    const std::string own_title = marker + " ours";
    XStoreName(own, own_window, own_title.c_str());
    XMapWindow(own, own_window);
    XSync(own, False);

    auto titles = X11CapturePlatform().list_windows();
    ASSERT_TRUE(titles) << titles.error().display();
    EXPECT_EQ(titles_with(*titles, marker),
              (std::vector<std::string>{marker + " B", marker + " Notes", marker + " a",
                                        marker + " ab", marker + " b"}));
    XCloseDisplay(own);
}

TEST(X11Lists, WindowProcessComesFromTheSameResolverAsTheCapture) {
    REQUIRE_DISPLAY();
    const std::string title = unique_title("My Notes - Editor");
    auto hidden = TestWindow::open(*display, {"--title", title + " hidden", "--unmapped"});
    auto editor = TestWindow::open(*display, {"--title", title});
    ASSERT_TRUE(hidden && editor);
    X11CapturePlatform platform;
    // The hidden window has the text too, but only a shown window can be cast.
    EXPECT_EQ(platform.find_window_process(title), static_cast<std::uint32_t>(editor->pid()));
    EXPECT_EQ(platform.find_window_process(title.substr(3)),
              static_cast<std::uint32_t>(editor->pid()));
    std::string lower = title;
    lower[3] = 'n';  // "My notes": matching is case-sensitive
    EXPECT_FALSE(platform.find_window_process(lower));
}

TEST(X11Lists, ManagedWindowsUnderAWindowManager) {
    REQUIRE_DISPLAY();
    auto server = PrivateXServer::start("1280x720x24", true);
    ASSERT_TRUE(server) << "could not start a private Xvfb with jwm";
    const std::string marker = unique_title("managed");
    auto notes = TestWindow::open(server->name(), {"--title", "  " + marker + " Notes  "});
    auto tool =
        TestWindow::open(server->name(), {"--title", marker + " tool", "--type", "toolbar"});
    auto child = TestWindow::open(server->name(), {"--title", marker + " dialog", "--transient"});
    ASSERT_TRUE(notes && tool && child);

    X11CaptureOptions options;
    options.display_name = server->name();
    X11CapturePlatform platform(options);
    // The manager lists its clients asynchronously; give it a moment.
    std::vector<std::string> titles;
    for (int i = 0; i < 200 && titles.empty(); ++i) {
        auto listed = platform.list_windows();
        ASSERT_TRUE(listed) << listed.error().display();
        titles = titles_with(*listed, marker);
        usleep(20'000);
    }
    EXPECT_EQ(titles, std::vector<std::string>{marker + " Notes"});
    EXPECT_EQ(platform.find_window_process(marker + " Notes"),
              static_cast<std::uint32_t>(notes->pid()));
}

}  // namespace
}  // namespace tovimar
