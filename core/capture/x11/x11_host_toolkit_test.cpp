// The capture inside a GTK 3 program, as in the desktop application: both use Xlib's one error
// handler of the process. With a GTK window open, the capture's error traps still catch a window
// that vanished, and GTK's own error traps still catch the errors on GTK's connection.
#include <gtest/gtest.h>
// GTK and X11 after gtest: Xlib defines macros (None, Bool) that clash with gtest names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/capture/x11/testing/x_test_support.hpp"
#include "core/capture/x11/x11_display.hpp"
#include "core/capture/x11/x11_platform.hpp"

namespace tovimar {
namespace {

using xtest::TestWindow;
using xtest::unique_title;

// Errors that a later host handler saw, by error code.
int host_handler_errors = 0;
int count_host_error(Display*, XErrorEvent*) {
    ++host_handler_errors;
    return 0;
}

// The error GTK's own trap catches for a request on GTK's connection (0: none).
int gtk_trapped_error(GdkDisplay* gtk_display, Window window) {
    gdk_x11_display_error_trap_push(gtk_display);
    XWindowAttributes attributes;
    XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gtk_display), window, &attributes);
    return gdk_x11_display_error_trap_pop(gtk_display);
}

// The error our trap catches for a request on our connection (0: none).
int our_trapped_error(Display* display, Window window) {
    XErrorTrap trap(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    return trap.sync();
}

TEST(X11InAGtkProgram, BothSidesKeepTheirErrorTrapsForAVanishedWindow) {
    const std::optional<std::string> display = xtest::shared_display();
    if (!display) {
        GTEST_SKIP() << "DISPLAY is not set: these tests need an X server (Xvfb)";
    }
    // The host program first, with a window of its own on the screen.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* host_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(host_window), "host window");
    gtk_widget_show_all(host_window);
    while (gtk_events_pending()) {
        gtk_main_iteration();
    }
    GdkDisplay* gtk_display = gdk_display_get_default();
    ASSERT_NE(gtk_display, nullptr);

    // A window of another program, which goes away.
    const std::string title = unique_title("vanishing");
    auto window = TestWindow::open(*display, {"--title", title});
    ASSERT_TRUE(window);
    const Window gone = window->id();

    // The capture lists windows and captures one (its connections are its own).
    X11CapturePlatform platform;
    auto windows = platform.list_windows();
    ASSERT_TRUE(windows) << windows.error().display();
    EXPECT_NE(std::find(windows->begin(), windows->end(), title), windows->end());
    ASSERT_TRUE(window->command("destroy"));
    auto after = platform.list_windows();
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(std::find(after->begin(), after->end(), title), after->end());

    auto ours = XDisplay::open(*display);
    ASSERT_TRUE(ours);
    EXPECT_EQ(our_trapped_error(ours->get(), gone), BadWindow);
    EXPECT_EQ(gtk_trapped_error(gtk_display, gone), BadWindow);

    // A host that installs its handler after ours: our next trap still hears our errors, and the
    // host's handler still gets the errors on its connection.
    const XErrorHandler ours_installed = XSetErrorHandler(count_host_error);
    EXPECT_EQ(our_trapped_error(ours->get(), gone), BadWindow);
    XWindowAttributes attributes;
    XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gtk_display), gone, &attributes);
    XSync(GDK_DISPLAY_XDISPLAY(gtk_display), False);
    EXPECT_EQ(host_handler_errors, 1);
    XSetErrorHandler(ours_installed);

    gtk_widget_destroy(host_window);
}

}  // namespace
}  // namespace tovimar
