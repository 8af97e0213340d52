#include "core/sender/keep_awake.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <unistd.h>

#include <optional>

#include "core/sender/linux/dbus_call.hpp"

namespace tovimar {

namespace {

// What logind is asked to hold off while casting, and how the lock introduces itself.
constexpr const char* kInhibitWhat = "idle:sleep";
constexpr const char* kInhibitWho = "Tovimar Desktop";
constexpr const char* kInhibitWhy = "Casting the screen to a receiver";

class PlatformKeepAwake : public KeepAwake {
  public:
    PlatformKeepAwake() {
        display_ = XOpenDisplay(nullptr);
        if (display_ != nullptr) {
            int event_base = 0;
            int error_base = 0;
            if (XScreenSaverQueryExtension(display_, &event_base, &error_base)) {
                XScreenSaverSuspend(display_, True);
                XFlush(display_);
            }
        }
        DbusConnection system_bus(DbusConnection::Bus::System);
        inhibitor_fd_ = system_bus.inhibit(kInhibitWhat, kInhibitWho, kInhibitWhy);
    }

    ~PlatformKeepAwake() override {
        if (display_ != nullptr) {
            XScreenSaverSuspend(display_, False);
            XCloseDisplay(display_);
        }
        if (inhibitor_fd_) {
            close(*inhibitor_fd_);
        }
    }

  private:
    Display* display_ = nullptr;
    std::optional<int> inhibitor_fd_;
};

}  // namespace

std::unique_ptr<KeepAwake> keep_system_awake() {
    return std::make_unique<PlatformKeepAwake>();
}

}  // namespace tovimar
