// A window of its own process for the capture tests: painted in one colour, optionally animated,
// typed, transient or hidden, and steered through its standard input.
//
//   tovimar_x11_test_window --display :5 --title "Notes" --color ff0000 --geometry 200x100+10+20
//       [--raw-title HEX] [--type utility] [--transient] [--override-redirect] [--unmapped]
//       [--animate HZ] [--repaint HZ]
//
// It prints "ready 0x<window id>" once the window is shown and painted, then reads commands, one a
// line, answering "ok" to each: "color RRGGBB", "resize W H", "move X Y", "iconify", "map",
// "destroy". End of input ends it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Defaults used when a flag is absent; a value flag given as the last argument gets an empty
// string, which strtoul and atoi turn into 0.
struct Options {
    std::string display;
    std::string title = "tovimar test window";
    std::string raw_title_hex;
    unsigned long color = 0xff0000;
    int x = 0;
    int y = 0;
    unsigned int width = 200;
    unsigned int height = 100;
    std::string type;
    bool transient = false;
    bool override_redirect = false;
    bool unmapped = false;
    int animate_hz = 0;
    int repaint_hz = 0;
};

// Unknown arguments are ignored; next() advances i past the value it takes, so a value is never
// read again as a flag.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (name == "--display") {
            options.display = next();
        } else if (name == "--title") {
            options.title = next();
        } else if (name == "--raw-title") {
            options.raw_title_hex = next();
        } else if (name == "--color") {
            options.color = std::strtoul(next().c_str(), nullptr, 16);
        } else if (name == "--geometry") {
            // Parses WxH+X+Y; sscanf stops at the first field that fails to match, so "300x150"
            // sets only the size and keeps x and y at their defaults.
            std::sscanf(next().c_str(), "%ux%u+%d+%d", &options.width, &options.height, &options.x,
                        &options.y);
        } else if (name == "--type") {
            options.type = next();
        } else if (name == "--transient") {
            options.transient = true;
        } else if (name == "--override-redirect") {
            options.override_redirect = true;
        } else if (name == "--unmapped") {
            options.unmapped = true;
        } else if (name == "--animate") {
            options.animate_hz = std::atoi(next().c_str());
        } else if (name == "--repaint") {
            options.repaint_hz = std::atoi(next().c_str());
        }
    }
    return options;
}

// Turns hex pairs into raw bytes so a title can hold bytes that are not valid text; with an odd
// number of digits the last one is dropped, since i + 1 < size fails for it.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    // An empty --display passes nullptr, so Xlib falls back to the DISPLAY variable.
    Display* display = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
    if (display == nullptr) {
        std::cerr << "cannot open display\n";
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = options.color;
    attributes.override_redirect = options.override_redirect;
    // Expose and StructureNotify are selected so that the wait after mapping sees the window
    // appear.
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    Window window = XCreateWindow(display, root, options.x, options.y, options.width,
                                  options.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWBackPixel | CWOverrideRedirect | CWEventMask, &attributes);
    // The title goes into both _NET_WM_NAME as UTF8_STRING and WM_NAME through XStoreName, so
    // readers of either property find it.
    const std::string title =
        options.raw_title_hex.empty() ? options.title : from_hex(options.raw_title_hex);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XStoreName(display, window, title.c_str());
    // _NET_WM_PID ties the window to this process; format-32 data is passed as a long, as Xlib
    // expects.
    const long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    // "--type utility" becomes _NET_WM_WINDOW_TYPE_UTILITY: the whole name is upper-cased, so
    // lower-case arguments still name the standard atom.
    if (!options.type.empty()) {
        const std::string name = "_NET_WM_WINDOW_TYPE_" + options.type;
        std::string upper;
        for (char c : name) {
            upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        }
        const Atom type = XInternAtom(display, upper.c_str(), False);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False),
                        XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&type),
                        1);
    }
    if (options.transient) {
        // The owner is a separate window that is never mapped, giving the transient hint a real
        // window to point at.
        const Window owner = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, options.color);
        XSetTransientForHint(display, window, owner);
    }
    // Keep the window where it was asked to be, also under a window manager.
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = options.x;
    hints.y = options.y;
    XSetWMNormalHints(display, window, &hints);
    GC gc = XCreateGC(display, window, 0, nullptr);
    unsigned long color = options.color;
    bool mapped = false;
    // Blocks until the first Expose or MapNotify, so "ready" follows the window being shown; with
    // --unmapped there is no wait, and ticks draw nothing until a map command.
    if (!options.unmapped) {
        XMapWindow(display, window);
        for (;;) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == Expose || event.type == MapNotify) {
                break;
            }
        }
        mapped = true;
    }
    // Clearing paints the background colour and XSync waits for the server, so a reader acting on
    // "ready" sees the painted colour.
    XClearWindow(display, window);
    XSync(display, False);
    std::printf("ready 0x%lx\n", window);
    std::fflush(stdout);

    // --animate takes precedence over --repaint; e.g. 30 Hz gives 1000 / 30 = 33 ms, at least 1
    // ms, while no rate gives -1, so poll waits only for input or events.
    const int tick_hz = options.animate_hz > 0 ? options.animate_hz : options.repaint_hz;
    const int tick_ms = tick_hz > 0 ? std::max(1, 1000 / tick_hz) : -1;
    int bar = 0;
    std::string pending;
    for (;;) {
        // The poll timeout is the tick, but the drawing below also runs after every wakeup by
        // input or an X event, not only on timeout.
        pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
        poll(fds, 2, tick_ms);
        // Queued events are drained and dropped so that already-read events do not pile up in
        // Xlib's queue.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
        // Each tick refills the window with the current colour, which is damage without a change
        // when only repainting; animation adds a 4-pixel blue bar that moves 4 pixels a tick and
        // wraps at the width.
        if (tick_hz > 0 && mapped) {
            XSetForeground(display, gc, color);
            XFillRectangle(display, window, gc, 0, 0, options.width, options.height);
            if (options.animate_hz > 0) {
                XSetForeground(display, gc, 0x0000ff);
                XFillRectangle(display, window, gc, bar % std::max(1u, options.width), 0, 4,
                               options.height);
                bar += 4;
            }
            XFlush(display);
        }
        // POLLHUP is accepted so a closed input is read too: read returns 0 and the loop ends.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            const ssize_t count = read(0, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            // Input may arrive split or several lines at once, so bytes gather in pending and only
            // complete lines are run.
            pending.append(buffer, static_cast<std::size_t>(count));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::istringstream line(pending.substr(0, end));
                pending.erase(0, end + 1);
                std::string command;
                line >> command;
                if (command == "color") {
                    std::string hex;
                    line >> hex;
                    // The new colour becomes the background and is painted at once, and it is also
                    // the fill used by later ticks.
                    color = std::strtoul(hex.c_str(), nullptr, 16);
                    XSetWindowBackground(display, window, color);
                    XClearWindow(display, window);
                } else if (command == "resize") {
                    // The new size is stored in options so ticks fill the whole resized window.
                    line >> options.width >> options.height;
                    XResizeWindow(display, window, options.width, options.height);
                } else if (command == "move") {
                    int x = 0;
                    int y = 0;
                    line >> x >> y;
                    XMoveWindow(display, window, x, y);
                } else if (command == "iconify") {
                    XIconifyWindow(display, window, DefaultScreen(display));
                } else if (command == "map") {
                    XMapWindow(display, window);
                    mapped = true;
                } else if (command == "destroy") {
                    // mapped turns false so ticks stop drawing; the process itself stays until its
                    // input ends.
                    XDestroyWindow(display, window);
                    mapped = false;
                }
                // Every line, unknown commands included, is synced and answered with "ok", so a
                // caller waiting for "ok" knows the server has handled the request.
                XSync(display, False);
                std::printf("ok\n");
                std::fflush(stdout);
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
