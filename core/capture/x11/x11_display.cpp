#include "core/capture/x11/x11_display.hpp"

#include <mutex>

namespace tovimar {

int record_x_error(Display* display, XErrorEvent* event);

namespace {

thread_local XErrorTrap* active_trap = nullptr;

int ignore_io_error(Display*) {
    return 0;  // the per-display exit handler below decides; nothing to print
}

void mark_connection_lost(Display*, void* lost_flag) {
    static_cast<std::atomic<bool>*>(lost_flag)->store(true);
}

void install_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_x_error);
        XSetIOErrorHandler(ignore_io_error);
    });
}

}  // namespace

int record_x_error(Display* display, XErrorEvent* event) {
    for (XErrorTrap* trap = active_trap; trap != nullptr; trap = trap->outer_) {
        if (trap->display_ == display) {
            if (trap->first_error_ == 0) {
                trap->first_error_ = event->error_code;
                trap->first_request_ = event->request_code;
            }
            break;
        }
    }
    return 0;  // never end the process for a protocol error
}

Result<XDisplay, CaptureError> XDisplay::open(const std::string& name) {
    install_handlers_once();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display == nullptr) {
        const std::string shown = name.empty() ? std::string(XDisplayName(nullptr)) : name;
        return unexpected(CaptureError::failed(
            std::string(kX11CallFailed) + "cannot open the X display " +
            (shown.empty() ? std::string("(DISPLAY is not set)") : "\"" + shown + "\"")));
    }
    auto lost = std::make_unique<std::atomic<bool>>(false);
    XSetIOErrorExitHandler(display, mark_connection_lost, lost.get());
    return XDisplay(display, std::move(lost));
}

XDisplay::XDisplay(XDisplay&& other) noexcept
    : display_(other.display_), lost_(std::move(other.lost_)) {
    other.display_ = nullptr;
}

XDisplay& XDisplay::operator=(XDisplay&& other) noexcept {
    if (this != &other) {
        close();
        display_ = other.display_;
        lost_ = std::move(other.lost_);
        other.display_ = nullptr;
    }
    return *this;
}

XDisplay::~XDisplay() {
    close();
}

void XDisplay::close() {
    if (display_ != nullptr) {
        XCloseDisplay(display_);
        display_ = nullptr;
    }
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(active_trap) {
    active_trap = this;
}

XErrorTrap::~XErrorTrap() {
    active_trap = outer_;
}

int XErrorTrap::sync() {
    XSync(display_, False);
    return first_error_;
}

std::string x_call_failed_text(Display* display, const std::string& what, int error_code) {
    std::string text = std::string(kX11CallFailed) + what;
    if (error_code != 0) {
        char buffer[256] = {};
        XGetErrorText(display, error_code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
        text += " (" + std::to_string(error_code) + ")";
    }
    return text;
}

}  // namespace tovimar
