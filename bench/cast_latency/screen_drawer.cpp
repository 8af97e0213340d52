/*
 * Owns an X connection and an XImage canvas the size of the default screen. Its pacing thread
 * renders ScreenContent pictures into the canvas and puts the changed rectangles on the root
 * window. open checks the frame rate, then the screen size and depth, and tries a MIT-SHM canvas
 * before falling back to a vector-backed one. It checks the pixel layout last. start draws picture
 * 0 on the calling thread; run then draws 1, 2, ... on absolute CLOCK_MONOTONIC deadlines supplied
 * by the DrawLog, with each put followed by XSync and a logged instant. stop sets an atomic flag
 * and joins the thread.
 */
#include "bench/cast_latency/screen_drawer.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <span>

namespace tovimar::cast_latency {

namespace {

// The plate and the moving area must fit; smaller screens are refused rather than drawn clipped.
constexpr int kSmallestWidth = 640;
constexpr int kSmallestHeight = 360;

// steady_clock is CLOCK_MONOTONIC with glibc; the drawer sleeps on that clock's deadlines.
timespec to_timespec(Instant instant) {
    // Splits the time since the clock's epoch into whole seconds and the remaining nanoseconds,
    // the form clock_nanosleep needs for an absolute wake-up. For example, 12.345 s becomes {12,
    // 345000000}.
    const auto since = instant.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace

// All fields start empty so the destructor can tell which resources were made. It also runs when
// open fails midway, because x is held in a unique_ptr.
struct ScreenDrawer::X {
    Display* display = nullptr;
    Window root = None;
    GC gc = nullptr;
    XImage* canvas = nullptr;
    XShmSegmentInfo shm{};
    bool use_shm = false;
    std::vector<std::uint32_t> plain_pixels;  // the canvas's pixels without MIT-SHM

    ~X() {
        if (canvas) {
            if (use_shm) {
                // The server detaches first, and XSync waits for it before the segment leaves our
                // address space.
                XShmDetach(display, &shm);
                XSync(display, False);
                shmdt(shm.shmaddr);
            }
            canvas->data = nullptr;  // the pixels are ours (segment or vector), not Xlib's
            XDestroyImage(canvas);
        }
        if (gc) {
            XFreeGC(display, gc);
        }
        if (display) {
            XCloseDisplay(display);
        }
    }

    // The span covers height rows of bytes_per_line / 4 pixels, a stride that may exceed the
    // width. It relies on the 32 bits per pixel that open checks.
    std::span<std::uint32_t> pixels() const {
        return {reinterpret_cast<std::uint32_t*>(canvas->data),
                static_cast<std::size_t>(canvas->bytes_per_line / 4) * canvas->height};
    }

    // A shared-memory canvas when the server offers MIT-SHM (the segment is removed at once, so
    // it goes with the last attachment even if we crash).
    bool make_shm_canvas(Visual* visual, int depth, int width, int height) {
        if (!XShmQueryExtension(display)) {
            return false;
        }
        // With a null data pointer, Xlib only lays out the image. The resulting bytes_per_line
        // then sizes the segment.
        canvas = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                 &shm, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!canvas) {
            return false;
        }
        // The segment is private to this process and accessible only to its owner (0600).
        shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(canvas->bytes_per_line) * height,
                           IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            XDestroyImage(canvas);
            canvas = nullptr;
            return false;
        }
        // shmat returns (char*)-1 on failure, which is checked before the address is used.
        shm.shmaddr = canvas->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = True;
        const bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) &&
                              XShmAttach(display, &shm) && XSync(display, False) == 1;
        shmctl(shm.shmid, IPC_RMID, nullptr);
        if (!attached) {
            if (shm.shmaddr != reinterpret_cast<char*>(-1)) {
                shmdt(shm.shmaddr);
            }
            // data is cleared so that XDestroyImage does not free memory that belongs to the
            // segment.
            canvas->data = nullptr;
            XDestroyImage(canvas);
            canvas = nullptr;
            return false;
        }
        use_shm = true;
        return true;
    }

    bool make_plain_canvas(Visual* visual, int depth, int width, int height) {
        // The vector owns the zeroed pixels. Rows are exactly width * 4 bytes, so in this canvas
        // the stride equals the width.
        plain_pixels.assign(static_cast<std::size_t>(width) * height, 0);
        canvas =
            XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                         reinterpret_cast<char*>(plain_pixels.data()), static_cast<unsigned>(width),
                         static_cast<unsigned>(height), 32, width * 4);
        return canvas != nullptr;
    }

    // Copies the rectangle to the same position on the root window. The MIT-SHM call asks for no
    // completion event, because draw relies on XSync instead.
    void put(const Rectangle& area) {
        if (use_shm) {
            XShmPutImage(display, root, gc, canvas, area.x, area.y, area.x, area.y,
                         static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                         False);
        } else {
            XPutImage(display, root, gc, canvas, area.x, area.y, area.x, area.y,
                      static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
        }
    }
};

Result<std::unique_ptr<ScreenDrawer>, std::string> ScreenDrawer::open(
    const DrawerOptions& options) {
    // The rate is checked before any connection is made, so a bad rate is reported first.
    if (options.fps < 1 || options.fps > 240) {
        return unexpected(std::string("the frame rate must be between 1 and 240"));
    }
    auto x = std::make_unique<X>();
    // An empty name makes Xlib use the DISPLAY environment variable.
    x->display = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
    if (!x->display) {
        return unexpected("cannot open the X display \"" + options.display + "\"");
    }
    const int screen = DefaultScreen(x->display);
    x->root = RootWindow(x->display, screen);
    const int width = DisplayWidth(x->display, screen);
    const int height = DisplayHeight(x->display, screen);
    if (width < kSmallestWidth || height < kSmallestHeight) {
        return unexpected("the screen is " + std::to_string(width) + "x" + std::to_string(height) +
                          "; the drawer needs at least " + std::to_string(kSmallestWidth) + "x" +
                          std::to_string(kSmallestHeight));
    }
    Visual* visual = DefaultVisual(x->display, screen);
    const int depth = DefaultDepth(x->display, screen);
    if (depth != 24 && depth != 32) {
        return unexpected("the screen's depth is " + std::to_string(depth) +
                          "; the drawer draws 24-bit colour");
    }
    // MIT-SHM is preferred, and the plain canvas is tried only when it fails.
    if (!x->make_shm_canvas(visual, depth, width, height) &&
        !x->make_plain_canvas(visual, depth, width, height)) {
        return unexpected(std::string("cannot make a picture buffer for the screen"));
    }
    // Even at depth 24, the canvas must hold 32 bits per pixel, with red in the third byte and
    // blue in the lowest, to match the 0x00RRGGBB pixels ScreenContent writes.
    if (x->canvas->bits_per_pixel != 32 || visual->red_mask != 0xFF0000 ||
        visual->blue_mask != 0xFF) {
        return unexpected(std::string("the screen does not store pixels as 32-bit RGB"));
    }
    x->gc = XCreateGC(x->display, x->root, 0, nullptr);
    // The constructor is private, so open is the only way to get a drawer.
    return std::unique_ptr<ScreenDrawer>(new ScreenDrawer(options, std::move(x)));
}

// content_ is declared after x_, so it is built from the canvas's size once x_ already holds it.
ScreenDrawer::ScreenDrawer(const DrawerOptions& options, std::unique_ptr<X> x)
    : options_(options),
      x_(std::move(x)),
      content_(std::make_unique<ScreenContent>(options.content, x_->canvas->width,
                                               x_->canvas->height)) {}

// Joining the thread here means run has finished before x_ and content_, which it uses, are
// destroyed.
ScreenDrawer::~ScreenDrawer() {
    stop();
}

int ScreenDrawer::width() const {
    return x_->canvas->width;
}

int ScreenDrawer::height() const {
    return x_->canvas->height;
}

void ScreenDrawer::draw(std::uint32_t number) {
    // The stride passed, bytes_per_line / 4, is the same one the span from pixels() is laid out
    // with.
    const auto changed = content_->render(number, x_->pixels(), x_->canvas->bytes_per_line / 4);
    for (const auto& area : changed) {
        x_->put(area);
    }
    XSync(x_->display, False);
    log_.add(std::chrono::steady_clock::now());
}

void ScreenDrawer::start() {
    // A second start while the thread is running does nothing.
    if (thread_.joinable()) {
        return;
    }
    // Picture 0 is drawn on the caller's thread before the pacing thread exists, so run can take
    // its first deadline from draw_time(0).
    draw(0);
    thread_ = std::thread([this] { run(); });
}

void ScreenDrawer::run() {
    // Whole nanoseconds per picture: 16666666 ns at 60 fps, losing under one nanosecond per
    // interval.
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / options_.fps);
    Instant deadline = *draw_time(0);
    std::uint32_t number = 1;
    while (!stopping_.load()) {
        // The log derives each deadline from the previous one and the interval.
        deadline = log_.next_deadline(deadline, interval);
        const timespec wake = to_timespec(deadline);
        // TIMER_ABSTIME sleeps until the deadline itself. Any nonzero return, such as an
        // interruption by a signal, retries with the same absolute time.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) {
        }
        // Checking again after the sleep means no picture is drawn once stop has been asked for.
        if (stopping_.load()) {
            break;
        }
        draw(number++);
    }
}

void ScreenDrawer::stop() {
    // run sees the flag at its next check, at the latest after its current sleep, so stop can wait
    // up to one interval.
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::uint32_t ScreenDrawer::drawn() const {
    return log_.drawn();
}

std::optional<Instant> ScreenDrawer::draw_time(std::uint32_t number) const {
    return log_.draw_time(number);
}

std::uint32_t ScreenDrawer::skipped_deadlines() const {
    return log_.skipped_deadlines();
}

}  // namespace tovimar::cast_latency
