// One connection to the X server for one thread, with X errors turned into values.
//
// Xlib's default reaction to a protocol error (a window that vanished between two calls) or to a
// lost connection is to end the process. A capture must survive both: errors are recorded by the
// thread's active `XErrorTrap` (or silently dropped), and a lost connection only marks its
// `XDisplay` as lost, so the capture can end with an error instead of taking the program down.
// Every thread that talks to X opens its own `XDisplay`. Errors on connections that are not ours
// (the host program's, GTK's) go on to the handlers that were installed before, so the host's own
// error traps keep working.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/capture/capture_source.hpp"
#include "core/common/result.hpp"

namespace tovimar {

// The prefix of every capture error that comes from a failed X call.
inline constexpr const char* kX11CallFailed = "An X11 call failed: ";

class XDisplay {
  public:
    // Opens `name`, or $DISPLAY when empty.
    static Result<XDisplay, CaptureError> open(const std::string& name = {});

    XDisplay(XDisplay&& other) noexcept;
    XDisplay& operator=(XDisplay&& other) noexcept;
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    ~XDisplay();

    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    // True once the connection to the server broke; no further call on it does anything useful.
    bool lost() const { return lost_->load(); }

  private:
    XDisplay(Display* display, std::unique_ptr<std::atomic<bool>> lost)
        : display_(display), lost_(std::move(lost)) {}
    void close();

    Display* display_ = nullptr;
    std::unique_ptr<std::atomic<bool>> lost_;  // the lost-connection handler writes here
};

// Records the X errors that the calling thread receives for `display` while the trap lives.
// Traps nest; the innermost one records.
class XErrorTrap {
  public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    // Waits until the server has handled every request so far, then reports the first error code
    // recorded (0: none).
    int sync();
    int first_error() const { return first_error_; }
    unsigned char first_request() const { return first_request_; }

  private:
    friend int record_x_error(Display*, XErrorEvent*);
    Display* display_;
    XErrorTrap* outer_;
    int first_error_ = 0;
    unsigned char first_request_ = 0;
};

// "An X11 call failed: {what}: {the server's text for the error}".
std::string x_call_failed_text(Display* display, const std::string& what, int error_code);

}  // namespace tovimar
