#include "core/capture/x11/x11_display.hpp"

#include <mutex>
#include <set>

namespace tovimar {

int record_x_error(Display* display, XErrorEvent* event);

namespace {

thread_local XErrorTrap* active_trap = nullptr;

// Xlib has one error handler and one I/O error handler for the whole process. The program that
// hosts the capture (GTK's X backend in the desktop application) has its own, for its own display
// and its own error traps: what is not on one of our displays goes on to the handler that was
// there before ours. Kept in atomics: any thread may install ours while another receives errors.
std::atomic<XErrorHandler> previous_error_handler{nullptr};
std::atomic<XIOErrorHandler> previous_io_error_handler{nullptr};

// The displays that XDisplay opened; errors on them are ours.
std::mutex our_displays_mutex;
std::set<Display*>& our_displays() {
    static std::set<Display*> displays;
    return displays;
}

bool is_ours(Display* display) {
    std::lock_guard lock(our_displays_mutex);
    return our_displays().count(display) != 0;
}

int pass_on_io_error(Display* display) {
    if (!is_ours(display)) {
        if (const XIOErrorHandler previous = previous_io_error_handler.load()) {
            return previous(display);
        }
    }
    return 0;  // ours: the per-display exit handler below decides; nothing to print
}

void mark_connection_lost(Display*, void* lost_flag) {
    static_cast<std::atomic<bool>*>(lost_flag)->store(true);
}

// Puts our handlers in front, keeping whatever was installed before as the next in line. Run
// before every trap, so that a host that installs its handler after ours (GTK does so when it opens
// its display) does not leave our traps deaf.
void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
    const XErrorHandler replaced = XSetErrorHandler(record_x_error);
    if (replaced != record_x_error) {
        previous_error_handler.store(replaced);
    }
    const XIOErrorHandler replaced_io = XSetIOErrorHandler(pass_on_io_error);
    if (replaced_io != pass_on_io_error) {
        previous_io_error_handler.store(replaced_io);
    }
}

}  // namespace

int record_x_error(Display* display, XErrorEvent* event) {
    for (XErrorTrap* trap = active_trap; trap != nullptr; trap = trap->outer_) {
        if (trap->display_ == display) {
            if (trap->first_error_ == 0) {
                trap->first_error_ = event->error_code;
                trap->first_request_ = event->request_code;
            }
            return 0;
        }
    }
    if (!is_ours(display)) {
        if (const XErrorHandler previous = previous_error_handler.load()) {
            return previous(display, event);
        }
    }
    return 0;  // never end the process for a protocol error on our own connection
}

Result<XDisplay, CaptureError> XDisplay::open(const std::string& name) {
    install_handlers();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display == nullptr) {
        const std::string shown = name.empty() ? std::string(XDisplayName(nullptr)) : name;
        return unexpected(CaptureError::failed(
            std::string(kX11CallFailed) + "cannot open the X display " +
            (shown.empty() ? std::string("(DISPLAY is not set)") : "\"" + shown + "\"")));
    }
    {
        std::lock_guard lock(our_displays_mutex);
        our_displays().insert(display);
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
        XCloseDisplay(display_);  // errors while closing are still ours
        std::lock_guard lock(our_displays_mutex);
        our_displays().erase(display_);
        display_ = nullptr;
    }
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(active_trap) {
    install_handlers();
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
