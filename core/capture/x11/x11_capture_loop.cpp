#include "core/capture/x11/x11_capture_loop.hpp"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/capture/x11/followed_monitor.hpp"

namespace tovimar {
namespace {

using Clock = std::chrono::steady_clock;

// Room around a captured area in which a moving pointer may still overlap it: larger than any
// pointer image a desktop uses.
constexpr int kPointerMargin = 64;

// Reads of a window that fail in a row (while it is being mapped or resized) before the capture
// gives up on it.
constexpr int kMaxWindowReadFailures = 5;

// Pause before reading a window again after a failed read.
constexpr auto kRetryDelay = std::chrono::milliseconds(10);

// The least distance between the starts of two reads: three quarters of a refresh period, or of
// the cast's frame interval when that is longer (a change is then read once the cast can take it,
// together with whatever changed meanwhile, rather than read and refused). The quarter of slack
// takes up a drawing program's clock running a little fast and its jitter, so its pictures are
// read as they land; and it is the share the cast's frame limiter allows too.
std::chrono::nanoseconds least_read_distance_for(std::uint32_t hertz) {
    const std::chrono::nanoseconds period(1'000'000'000LL / std::max<std::uint32_t>(hertz, 1));
    return period - period / 4;
}

CaptureError lost_display_error() {
    return CaptureError::failed(std::string(kX11CallFailed) +
                                "lost the connection to the X display");
}

}  // namespace

X11CaptureLoop::X11CaptureLoop(XDisplay display, X11Target target, CaptureHandler handler,
                               const CaptureSettings& settings, const X11CaptureOptions& options)
    : display_(std::move(display)),
      target_(target),
      handler_(std::move(handler)),
      settings_(settings),
      options_(options),
      reader_(display_.get(), options.use_shm),
      least_read_distance_(
          std::max(least_read_distance_for(options.max_rate_hz != 0 ? options.max_rate_hz
                                           : target.refresh_hz != 0 ? target.refresh_hz
                                                                    : options.unknown_refresh_hz),
                   settings.frame_interval - settings.frame_interval / 4)) {}

X11CaptureLoop::~X11CaptureLoop() = default;  // closing the connection frees every X resource

Result<std::unique_ptr<X11CaptureLoop>, CaptureError> X11CaptureLoop::prepare(
    XDisplay display, X11Target target, CaptureHandler handler, const CaptureSettings& settings,
    const X11CaptureOptions& options) {
    std::unique_ptr<X11CaptureLoop> loop(
        new X11CaptureLoop(std::move(display), target, std::move(handler), settings, options));
    if (auto failure = loop->set_up()) {
        return unexpected(std::move(*failure));
    }
    return loop;
}

std::optional<CaptureError> X11CaptureLoop::set_up() {
    Display* display = display_.get();
    const Window root = display_.root();
    int error_base = 0;
    if (!XDamageQueryExtension(display, &damage_event_base_, &error_base)) {
        return CaptureError::failed(std::string(kX11CallFailed) +
                                    "the DAMAGE extension is missing");
    }
    if (!XFixesQueryExtension(display, &fixes_event_base_, &error_base)) {
        return CaptureError::failed(std::string(kX11CallFailed) +
                                    "the XFIXES extension is missing");
    }
    int fixes_major = 2;
    int fixes_minor = 0;
    XFixesQueryVersion(display, &fixes_major, &fixes_minor);
    int damage_major = 1;
    int damage_minor = 1;
    XDamageQueryVersion(display, &damage_major, &damage_minor);

    XErrorTrap trap(display);
    damaged_parts_ = XFixesCreateRegion(display, nullptr, 0);
    if (target_.is_window) {
        int composite_event_base = 0;
        int major = 0;
        int minor = 2;
        if (!XCompositeQueryExtension(display, &composite_event_base, &error_base) ||
            !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2)) {
            return CaptureError::failed(std::string(kX11CallFailed) +
                                        "the Composite extension is missing");
        }
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, target_.window, &attributes) == 0) {
            return CaptureError::failed(
                x_call_failed_text(display, "GetWindowAttributes", trap.first_error()));
        }
        window_width_ = static_cast<std::uint32_t>(attributes.width);
        window_height_ = static_cast<std::uint32_t>(attributes.height);
        window_depth_ = attributes.depth;
        window_visual_ = attributes.visual;
        mapped_ = attributes.map_state == IsViewable;
        update_window_origin();
        XSelectInput(display, target_.window, StructureNotifyMask);
        XCompositeRedirectWindow(display, target_.window, CompositeRedirectAutomatic);
        damage_ = XDamageCreate(display, target_.window, XDamageReportNonEmpty);
    } else {
        damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
        // A changed monitor layout (a monitor added or removed, a new screen size) reaches us as
        // a ConfigureNotify of the root window, and as RandR events where outputs change.
        XSelectInput(display, root, StructureNotifyMask);
        int randr_error_base = 0;
        has_randr_ = XRRQueryExtension(display, &randr_event_base_, &randr_error_base);
        if (has_randr_) {
            XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
        }
    }
    if (settings_.draw_cursor) {
        XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    }
    if (const int error = trap.sync()) {
        return CaptureError::failed(x_call_failed_text(display, "capture set-up", error));
    }
    change_seen_ = Clock::now();  // the first picture is wanted from the start
    return std::nullopt;
}

std::optional<CaptureError> X11CaptureLoop::run(const std::atomic<bool>& stop, int wake_fd) {
    Display* display = display_.get();
    // The engine wakes the loop when its encoder takes the last picture: a change kept while it
    // was busy is read then.
    const SinkReadiness::Waker waker = handler_.wake_when_sink_ready([wake_fd] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto ignored = write(wake_fd, &one, sizeof one);
    });
    while (!stop.load() && !handler_.stop_requested()) {
        if (display_.lost()) {
            return lost_display_error();
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (handle_event(event) == Step::Ended) {
                return failure_;
            }
        }
        if (display_.lost()) {
            return lost_display_error();  // found by XPending: no further call on a dead connection
        }
        const Clock::time_point now = Clock::now();
        if (settings_.draw_cursor && now >= next_pointer_poll_) {
            poll_pointer(now);
        }
        const bool readable = !target_.is_window || mapped_;
        if (picture_wanted_ && !owes_picture_ && readable && !handler_.sink_ready()) {
            // Paused while the receiver connects: the change is read the moment the cast
            // resumes us, and the cast counts on that picture instead of the one it kept.
            owes_picture_ = handler_.keep_for_resume();
        }
        if (owes_picture_ && !readable) {
            // A window is read only while it is mapped, and this one was minimised (or its
            // workspace left) before the change was read: the cast starts with the picture it
            // kept, and the change is read once the window is shown again.
            owes_picture_ = false;
            handler_.kept_change_unreadable();
        }
        if (picture_due() && now >= read_due()) {
            if (take_picture() == Step::Ended) {
                return failure_;
            }
        }
        if (display_.lost()) {
            return lost_display_error();
        }
        wait(wake_fd, Clock::now());
    }
    return std::nullopt;
}

void X11CaptureLoop::wait(int wake_fd, Clock::time_point now) {
    std::optional<Clock::time_point> until;
    if (picture_due()) {
        until = read_due();
    }
    if (settings_.draw_cursor) {
        until = until ? std::min(*until, next_pointer_poll_) : next_pointer_poll_;
    }
    XFlush(display_.get());
    if (XPending(display_.get()) > 0) {
        return;
    }
    pollfd fds[2] = {{ConnectionNumber(display_.get()), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    timespec timeout{};
    timespec* timeout_pointer = nullptr;
    if (until) {
        const auto left = std::max(std::chrono::nanoseconds(0), *until - now);
        timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
        timeout_pointer = &timeout;
    }
    ppoll(fds, 2, timeout_pointer, nullptr);
    if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto ignored = read(wake_fd, &count, sizeof count);
    }
}

bool X11CaptureLoop::picture_due() const {
    // While the engine's encoder has not taken the last picture, a new one would only replace it
    // unseen; the change stays wanted (with its first sighting) until the encoder is free.
    return picture_wanted_ && (!target_.is_window || mapped_) && handler_.sink_ready();
}

Clock::time_point X11CaptureLoop::read_due() const {
    // A picture read sooner than the frame limiter takes it would be refused, and its change is
    // already taken from the damage: on a screen that then stands still it would never be sent.
    // Read at that instant instead: the wait shows as the picture's wait, never as its read.
    return std::max(next_allowed_, handler_.sink_takes_from());
}

void X11CaptureLoop::want_picture(Clock::time_point now) {
    if (!picture_wanted_) {
        picture_wanted_ = true;
        change_seen_ = now;
    }
}

X11CaptureLoop::Step X11CaptureLoop::handle_event(const XEvent& event) {
    if (event.type == damage_event_base_ + XDamageNotify) {
        want_picture(Clock::now());
        return Step::Going;
    }
    if (event.type == fixes_event_base_ + XFixesCursorNotify) {
        const auto& cursor = reinterpret_cast<const XFixesCursorNotifyEvent&>(event);
        cursor_serial_ = cursor.cursor_serial;
        if (cursor_drawn_) {
            want_picture(Clock::now());
        }
        return Step::Going;
    }
    if (has_randr_ && (event.type == randr_event_base_ + RRScreenChangeNotify ||
                       event.type == randr_event_base_ + RRNotify)) {
        XRRUpdateConfiguration(const_cast<XEvent*>(&event));
        return on_monitors_changed();
    }
    if (!target_.is_window) {
        if (event.type == ConfigureNotify && event.xconfigure.window == display_.root()) {
            return on_monitors_changed();
        }
        return Step::Going;
    }
    switch (event.type) {
        case DestroyNotify:
            if (event.xdestroywindow.window == target_.window) {
                handler_.on_closed();
                return Step::Ended;
            }
            break;
        case ConfigureNotify:
            if (event.xconfigure.window == target_.window) {
                update_window_origin();
                const auto width = static_cast<std::uint32_t>(event.xconfigure.width);
                const auto height = static_cast<std::uint32_t>(event.xconfigure.height);
                if (width != window_width_ || height != window_height_) {
                    window_width_ = width;
                    window_height_ = height;
                    pixmap_stale_ = true;
                    whole_picture_ = true;
                    want_picture(Clock::now());
                }
            }
            break;
        case MapNotify:
            if (event.xmap.window == target_.window) {
                mapped_ = true;
                pixmap_stale_ = true;
                whole_picture_ = true;
                want_picture(Clock::now());
            }
            break;
        case UnmapNotify:
            if (event.xunmap.window == target_.window) {
                mapped_ = false;
                pixmap_stale_ = true;
            }
            break;
        default:
            break;
    }
    return Step::Going;
}

X11CaptureLoop::Step X11CaptureLoop::on_monitors_changed() {
    if (target_.is_window) {
        return Step::Going;
    }
    auto monitors = read_monitors(display_.get());
    if (!monitors) {
        return Step::Going;  // the next change tells again
    }
    const auto followed = follow_monitor(target_.monitor, target_.monitor_index, *monitors,
                                         read_whole_screen(display_.get()));
    if (!followed) {
        handler_.on_closed();
        return Step::Ended;
    }
    target_.monitor_index = followed->index;
    if (!same_rectangle(followed->monitor, target_.monitor)) {
        whole_picture_ = true;
        want_picture(Clock::now());
    }
    target_.monitor = followed->monitor;
    return Step::Going;
}

void X11CaptureLoop::poll_pointer(Clock::time_point now) {
    const bool resting = now - last_pointer_move_ > options_.pointer_rest;
    next_pointer_poll_ = now + (resting ? options_.resting_cursor_poll : options_.cursor_poll);
    Window root_return = None;
    Window child = None;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_.get(), display_.root(), &root_return, &child, &root_x, &root_y,
                       &window_x, &window_y, &mask)) {
        return;  // the pointer is on another screen
    }
    if (!pointer_seen_ || root_x != pointer_x_ || root_y != pointer_y_) {
        last_pointer_move_ = now;
        next_pointer_poll_ = now + options_.cursor_poll;
    }
    pointer_x_ = root_x;
    pointer_y_ = root_y;
    pointer_seen_ = true;
    if (pointer_changed()) {
        want_picture(now);
    }
}

bool X11CaptureLoop::pointer_changed() const {
    const bool moved = pointer_x_ != drawn_pointer_x_ || pointer_y_ != drawn_pointer_y_ ||
                       cursor_serial_ != drawn_serial_;
    // A change matters when the pointer is drawn in the last picture or is now over the item.
    return settings_.draw_cursor && moved && (cursor_drawn_ || cursor_over_item());
}

void X11CaptureLoop::update_window_origin() {
    Window unused = None;
    XTranslateCoordinates(display_.get(), target_.window, display_.root(), 0, 0, &window_left_,
                          &window_top_, &unused);
}

bool X11CaptureLoop::cursor_over_item() const {
    const int left = target_.is_window ? window_left_ : target_.monitor.x;
    const int top = target_.is_window ? window_top_ : target_.monitor.y;
    const std::uint32_t width = target_.is_window ? window_width_ : target_.monitor.width;
    const std::uint32_t height = target_.is_window ? window_height_ : target_.monitor.height;
    return pointer_seen_ && pointer_x_ >= left - kPointerMargin &&
           pointer_y_ >= top - kPointerMargin &&
           pointer_x_ < left + static_cast<int>(width) + kPointerMargin &&
           pointer_y_ < top + static_cast<int>(height) + kPointerMargin;
}

bool X11CaptureLoop::name_window_pixmap() {
    Display* display = display_.get();
    XErrorTrap trap(display);
    if (pixmap_ != None) {
        XFreePixmap(display, pixmap_);
        pixmap_ = None;
    }
    const Pixmap pixmap = XCompositeNameWindowPixmap(display, target_.window);
    if (trap.sync() != 0) {
        return false;  // not viewable right now; a MapNotify or DestroyNotify follows
    }
    pixmap_ = pixmap;
    pixmap_stale_ = false;
    return true;
}

X11CaptureLoop::Step X11CaptureLoop::take_picture() {
    Display* display = display_.get();
    // The rate cap runs from the start of one read to the start of the next, so the time a read
    // takes does not lower the rate.
    const Clock::time_point read_started = Clock::now();
    if (target_.is_window && pixmap_stale_ && !name_window_pixmap()) {
        return on_read_failure(ReadFailure{BadMatch, "NameWindowPixmap"});
    }
    // Take the damage first: whatever is drawn after this raises a new event.
    XDamageSubtract(display, damage_, None, damaged_parts_);
    int count = 0;
    XRectangle bounds{};
    XRectangle* parts = XFixesFetchRegionAndBounds(display, damaged_parts_, &count, &bounds);
    if (parts != nullptr) {
        XFree(parts);
    }
    const int origin_x = target_.is_window ? 0 : target_.monitor.x;
    const int origin_y = target_.is_window ? 0 : target_.monitor.y;
    const std::uint32_t width = target_.is_window ? window_width_ : target_.monitor.width;
    const std::uint32_t height = target_.is_window ? window_height_ : target_.monitor.height;
    // A change read before and not taken by the frame limiter is still to be handed over: its
    // area counts as damaged (the damage itself was taken from the server at that read).
    const PixelArea newly_damaged = count > 0
                                        ? clip_area(bounds.x - origin_x, bounds.y - origin_y,
                                                    bounds.width, bounds.height, width, height)
                                        : PixelArea{};
    const PixelArea both = bounding_area(newly_damaged, not_taken_area_);
    const PixelArea damaged = clip_area(both.x, both.y, both.width, both.height, width, height);
    not_taken_area_ = PixelArea{};
    const bool pointer_moved = pointer_changed();
    picture_wanted_ = false;
    if (!whole_picture_ && damaged.empty() && !pointer_moved && !owes_picture_) {
        return Step::Going;  // drawing elsewhere on the screen
    }

    auto rows = target_.is_window
                    ? reader_.read(pixmap_, window_visual_, window_depth_, 0, 0, width, height)
                    : reader_.read(display_.root(), DefaultVisual(display, DefaultScreen(display)),
                                   DefaultDepth(display, DefaultScreen(display)), origin_x,
                                   origin_y, width, height);
    if (!rows) {
        return on_read_failure(rows.error());
    }
    read_failures_ = 0;
    const PixelArea compared = whole_picture_ ? PixelArea{0, 0, width, height} : damaged;
    const bool same = !whole_picture_ &&
                      retained_.unchanged(rows->data, rows->row_pitch, width, height, compared);
    if (same && !pointer_moved && !owes_picture_) {
        return Step::Going;
    }
    // What a picture the frame limiter does not take must leave as it was.
    const bool was_whole_picture = whole_picture_;
    const int drawn_before[2] = {drawn_pointer_x_, drawn_pointer_y_};
    const unsigned long drawn_serial_before = drawn_serial_;
    const bool cursor_drawn_before = cursor_drawn_;
    whole_picture_ = false;

    // The pointer is drawn into the read pixels for the hand-over only: what lies under it is put
    // back afterwards, so the copy kept for the next comparison is the screen's own content.
    cursor_drawn_ = false;
    PixelArea under_pointer;
    if (settings_.draw_cursor) {
        if (target_.is_window) {
            update_window_origin();
        }
        if (auto cursor = read_cursor(display)) {
            // The image carries the freshest pointer position; remember it as the drawn one.
            pointer_x_ = cursor->pointer_x;
            pointer_y_ = cursor->pointer_y;
            pointer_seen_ = true;
            cursor_serial_ = cursor->serial;
            const int left = target_.is_window ? window_left_ : origin_x;
            const int top = target_.is_window ? window_top_ : origin_y;
            under_pointer = clip_area(static_cast<long>(cursor->left) - left,
                                      static_cast<long>(cursor->top) - top, cursor->width,
                                      cursor->height, width, height);
            save_area(*rows, under_pointer);
            draw_cursor(rows->data, rows->row_pitch, width, height, *cursor, left, top);
            cursor_drawn_ = cursor_over_item();
        }
        drawn_pointer_x_ = pointer_x_;
        drawn_pointer_y_ = pointer_y_;
        drawn_serial_ = cursor_serial_;
    }
    next_allowed_ = read_started + least_read_distance_;
    const FrameTiming timing{change_seen_, read_started, Clock::now()};
    const SinkAnswer answer = handler_.deliver(rows->data, rows->row_pitch, width, height, timing);
    if (answer == SinkAnswer::Stop) {
        return Step::Ended;
    }
    if (answer == SinkAnswer::NotTaken) {
        // Refused by the frame limiter (its instant moved later after we looked): the change
        // stays wanted from its first sighting, compared against the picture last handed over,
        // with the pointer as last drawn; it is read again from the limiter's new instant (and
        // still owed, when it was).
        picture_wanted_ = true;
        whole_picture_ = was_whole_picture;
        not_taken_area_ = compared;
        drawn_pointer_x_ = drawn_before[0];
        drawn_pointer_y_ = drawn_before[1];
        drawn_serial_ = drawn_serial_before;
        cursor_drawn_ = cursor_drawn_before;
        return Step::Going;
    }
    owes_picture_ = false;
    // Kept after the hand-over: the copy is for the next picture's comparison, and the picture
    // just read need not wait for it.
    restore_area(*rows, under_pointer);
    retained_.keep(rows->data, rows->row_pitch, width, height, compared);
    return Step::Going;
}

void X11CaptureLoop::save_area(const PixelRows& rows, PixelArea area) {
    const std::size_t row_bytes = static_cast<std::size_t>(area.width) * 4;
    saved_pixels_.resize(row_bytes * area.height);
    for (std::uint32_t row = 0; row < area.height; ++row) {
        std::memcpy(saved_pixels_.data() + row * row_bytes,
                    rows.data + static_cast<std::size_t>(area.y + row) * rows.row_pitch +
                        static_cast<std::size_t>(area.x) * 4,
                    row_bytes);
    }
}

void X11CaptureLoop::restore_area(const PixelRows& rows, PixelArea area) const {
    const std::size_t row_bytes = static_cast<std::size_t>(area.width) * 4;
    for (std::uint32_t row = 0; row < area.height; ++row) {
        std::memcpy(rows.data + static_cast<std::size_t>(area.y + row) * rows.row_pitch +
                        static_cast<std::size_t>(area.x) * 4,
                    saved_pixels_.data() + row * row_bytes, row_bytes);
    }
}

X11CaptureLoop::Step X11CaptureLoop::on_read_failure(const ReadFailure& failure) {
    if (failure.x_error == 0) {
        failure_ = CaptureError::failed(failure.text);
        return Step::Ended;
    }
    if (!target_.is_window) {
        return on_screen_read_failure(failure);
    }
    // A window read fails when the window went away or is between states (unmapped, resized).
    XErrorTrap trap(display_.get());
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_.get(), target_.window, &attributes) == 0) {
        handler_.on_closed();
        return Step::Ended;
    }
    mapped_ = attributes.map_state == IsViewable;
    window_width_ = static_cast<std::uint32_t>(attributes.width);
    window_height_ = static_cast<std::uint32_t>(attributes.height);
    pixmap_stale_ = true;
    whole_picture_ = true;
    want_picture(Clock::now());
    if (mapped_ && ++read_failures_ > kMaxWindowReadFailures) {
        failure_ = CaptureError::failed(failure.text);
        return Step::Ended;
    }
    next_allowed_ = Clock::now() + kRetryDelay;
    return Step::Going;
}

// A screen read fails when the screen changed size under it (the server refuses a rectangle that
// no longer fits, before the change's events reach us): the monitor is read again and the capture
// goes on at its new size, or ends as closed when the monitor is gone.
X11CaptureLoop::Step X11CaptureLoop::on_screen_read_failure(const ReadFailure& failure) {
    // Failed reads in a row, each after the monitor was read again, before the capture gives up:
    // a screen has settled by the next read.
    constexpr int kMaxScreenReadFailures = 5;
    if (on_monitors_changed() == Step::Ended) {
        return Step::Ended;
    }
    if (++read_failures_ > kMaxScreenReadFailures) {
        failure_ = CaptureError::failed(failure.text);
        return Step::Ended;
    }
    whole_picture_ = true;
    want_picture(Clock::now());
    next_allowed_ = Clock::now() + kRetryDelay;
    return Step::Going;
}

}  // namespace tovimar
