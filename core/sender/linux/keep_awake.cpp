#include "core/sender/keep_awake.hpp"

#include <unistd.h>

#include <optional>

#include "core/capture/x11/x11_display.hpp"
#include "core/sender/linux/dbus_call.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/extensions/scrnsaver.h>

namespace tovimar {

namespace {

// What logind is asked to hold off while casting, and how the lock introduces itself.
constexpr const char* kInhibitWhat = "idle:sleep";
constexpr const char* kInhibitWho = "Tovimar Desktop";
constexpr const char* kInhibitWhy = "Casting the screen to a receiver";

class PlatformKeepAwake : public KeepAwake {
  public:
    PlatformKeepAwake() {
        // A connection of the kind the capture uses: an X server that goes away during the cast
        // must not take the program with it when the suspension is lifted.
        if (auto opened = XDisplay::open()) {
            int event_base = 0;
            int error_base = 0;
            if (XScreenSaverQueryExtension(opened->get(), &event_base, &error_base)) {
                XScreenSaverSuspend(opened->get(), True);
                XFlush(opened->get());
                display_.emplace(std::move(opened).value());
            }
        }
        DbusConnection system_bus(DbusConnection::Bus::System);
        inhibitor_fd_ = system_bus.inhibit(kInhibitWhat, kInhibitWho, kInhibitWhy);
    }

    ~PlatformKeepAwake() override {
        if (display_ && !display_->lost()) {
            XScreenSaverSuspend(display_->get(), False);
            XFlush(display_->get());
        }
        if (inhibitor_fd_) {
            close(*inhibitor_fd_);
        }
    }

  private:
    std::optional<XDisplay> display_;
    std::optional<int> inhibitor_fd_;
};

}  // namespace

std::unique_ptr<KeepAwake> keep_system_awake() {
    return std::make_unique<PlatformKeepAwake>();
}

}  // namespace tovimar
