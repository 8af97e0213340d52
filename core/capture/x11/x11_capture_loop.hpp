// The work of one X11 capture: what it reads, when it reads, and what it hands to the engine.
//
// Pictures are driven by DAMAGE events, like the desktop's own capture service delivers frames
// only when something changed: the first picture goes out at once, then one whenever the captured
// area was drawn to or the pointer moved over it. A change is read the moment its damage arrives;
// the only wait is the rate cap, a least distance between the starts of two reads of three
// quarters of the monitor's refresh period (60 Hz when the monitor does not say). The cap follows
// the screen rather than a fixed grid: a program drawing at the refresh rate on a clock of its own
// (a little fast, or with some jitter) is read as soon as each of its pictures lands, never held
// back to the cap's own beat, while a screen drawing much faster than its refresh is read at no
// more than 4/3 of it. Nor is anything read sooner than the cast's frame limiter takes it
// (sink_readiness.hpp): the limiter counts from the start of each picture's hand-over, and a read
// is then at its soonest and the time a hand-over takes never pushes the next read later. While
// the engine pauses the capture (the receiver connects), a change is kept unread and the screen is
// read the moment the capture is resumed: the cast starts with it (a window unmapped meanwhile
// cannot be read, and the engine is told so: the cast starts with what it kept). Should
// the limiter's instant move later while a read is under way, a picture it then does not take
// leaves the change wanted, the comparison copy and the drawn pointer as they were, and the screen
// is read again from the new instant. While
// the engine's encoder has not taken the last picture, nothing is read either: the change waits,
// and the newest screen is read the moment the encoder takes it.
// A damaged area whose pixels did not change gives no picture. A monitor is read from the root
// window; a window through Composite from its own pixmap, so windows on top of it do not show. A
// window that is destroyed, or a monitor that disappears, is reported as closed; a window that is
// resized, or a monitor whose resolution changes, is delivered at its new size
// (followed_monitor.hpp tells which monitor is followed).
//
// The loop owns its X connection; it is set up on the starting thread and then runs on the
// capture's own thread only.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/picture_capture.hpp"
#include "core/capture/x11/picture_change.hpp"
#include "core/capture/x11/x11_cursor.hpp"
#include "core/capture/x11/x11_display.hpp"
#include "core/capture/x11/x11_image_reader.hpp"
#include "core/capture/x11/x11_monitors.hpp"

namespace tovimar {

// Tuning of the X11 captures; the defaults are the product's.
struct X11CaptureOptions {
    std::string display_name;  // empty: $DISPLAY
    bool use_shm = true;       // false forces plain XGetImage reads
    // The refresh assumed when the monitor does not report one: what nearly every screen runs at.
    std::uint32_t unknown_refresh_hz = 60;
    // When not 0, the refresh the rate cap is drawn from instead of the monitor's (tests use a
    // small value).
    std::uint32_t max_rate_hz = 0;
    // How often the pointer's position is looked at while it moves: once a refresh, so a moving
    // pointer looks smooth (X sends no event when it moves).
    std::chrono::nanoseconds cursor_poll = std::chrono::milliseconds(16);
    // ... and once it has rested for `pointer_rest`: a still screen then costs next to nothing,
    // and the first move after a rest shows within this time.
    std::chrono::nanoseconds resting_cursor_poll = std::chrono::milliseconds(100);
    std::chrono::nanoseconds pointer_rest = std::chrono::seconds(1);
};

// The captured item, resolved.
struct X11Target {
    bool is_window = false;
    std::uint32_t monitor_index = 0;  // monitor captures
    X11Monitor monitor;               // monitor captures: its rectangle on the root window
    Window window = None;             // window captures
    std::uint32_t refresh_hz = 0;     // of the monitor showing the item; 0 when unknown
};

class X11CaptureLoop {
  public:
    // Prepares the X side (DAMAGE, Composite redirection, event selection). Fails with
    // `Failed` when the server lacks an extension or the item cannot be captured.
    static Result<std::unique_ptr<X11CaptureLoop>, CaptureError> prepare(
        XDisplay display, X11Target target, CaptureHandler handler, const CaptureSettings& settings,
        const X11CaptureOptions& options);

    // Runs until `stop` is set (with a write to `wake_fd`), the sink refuses pictures, the item
    // closes, or the capture fails. Returns the failure, if any.
    std::optional<CaptureError> run(const std::atomic<bool>& stop, int wake_fd);

    ~X11CaptureLoop();

  private:
    enum class Step { Going, Ended };

    X11CaptureLoop(XDisplay display, X11Target target, CaptureHandler handler,
                   const CaptureSettings& settings, const X11CaptureOptions& options);
    std::optional<CaptureError> set_up();
    Step handle_event(const XEvent& event);
    Step on_monitors_changed();
    void poll_pointer(std::chrono::steady_clock::time_point now);
    bool name_window_pixmap();
    Step take_picture();
    Step on_read_failure(const ReadFailure& failure);
    Step on_screen_read_failure(const ReadFailure& failure);
    bool pointer_changed() const;
    bool cursor_over_item() const;
    void update_window_origin();
    void wait(int wake_fd, std::chrono::steady_clock::time_point now);
    void want_picture(std::chrono::steady_clock::time_point now);
    bool picture_due() const;
    // The soonest a wanted picture may be read: the rate cap, and the frame limiter's instant.
    std::chrono::steady_clock::time_point read_due() const;
    void save_area(const PixelRows& rows, PixelArea area);
    void restore_area(const PixelRows& rows, PixelArea area) const;

    XDisplay display_;
    X11Target target_;
    CaptureHandler handler_;
    CaptureSettings settings_;
    X11CaptureOptions options_;
    ImageReader reader_;
    RetainedPicture retained_;
    std::chrono::nanoseconds least_read_distance_;  // between the starts of two reads

    int damage_event_base_ = 0;
    int fixes_event_base_ = 0;
    int randr_event_base_ = 0;
    bool has_randr_ = false;
    Damage damage_ = None;
    XserverRegion damaged_parts_ = None;

    // Window captures.
    Pixmap pixmap_ = None;
    bool pixmap_stale_ = true;
    bool mapped_ = false;
    std::uint32_t window_width_ = 0;
    std::uint32_t window_height_ = 0;
    int window_left_ = 0;  // on the root window
    int window_top_ = 0;
    int window_depth_ = 0;
    Visual* window_visual_ = nullptr;
    int read_failures_ = 0;

    // Pacing.
    bool picture_wanted_ = true;                           // the first picture goes out at once
    std::chrono::steady_clock::time_point change_seen_{};  // when picture_wanted_ was last raised
    bool whole_picture_ = true;  // compare and keep all of it (first picture, new size)
    PixelArea not_taken_area_;   // the changed area of a picture the frame limiter did not take
    // A change kept while the engine paused us (keep_for_resume): the screen is handed over at
    // the resume even when its pixels match the last picture, which the engine then does not send.
    bool owes_picture_ = false;
    std::chrono::steady_clock::time_point next_allowed_{};
    std::vector<std::uint8_t> saved_pixels_;  // what lies under the drawn pointer
    std::chrono::steady_clock::time_point next_pointer_poll_{};
    std::chrono::steady_clock::time_point last_pointer_move_{};

    // Pointer: where it was last seen and last drawn (root coordinates of its top-left corner).
    int pointer_x_ = 0;
    int pointer_y_ = 0;
    unsigned long cursor_serial_ = 0;
    bool pointer_seen_ = false;
    int drawn_pointer_x_ = -1;
    int drawn_pointer_y_ = -1;
    unsigned long drawn_serial_ = 0;
    bool cursor_drawn_ = false;

    std::optional<CaptureError> failure_;
};

}  // namespace tovimar
