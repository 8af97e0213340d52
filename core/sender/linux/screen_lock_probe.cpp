/*
 * Answers whether the session is locked, asking logind first and the desktop's screen saver
 * service second. Both connections are opened and the session path looked up once, at
 * construction; each locked() call then makes at most two bounded calls and returns the first
 * answer, or false.
 */
#include "core/sender/lock_watch.hpp"

#include <optional>
#include <string>

#include "core/sender/linux/dbus_call.hpp"

namespace tovimar {

namespace {

class PlatformScreenLock : public ScreenLockProbe {
  public:
    PlatformScreenLock()
        : system_bus_(DbusConnection::Bus::System), session_bus_(DbusConnection::Bus::Session) {
        session_path_ = system_bus_.own_login_session();
    }

    // An unconnected bus or unknown session path makes its step answer nothing, so the next
    // question is still asked.
    bool locked() override {
        if (session_path_) {
            if (std::optional<bool> hint =
                    system_bus_.bool_property("org.freedesktop.login1", session_path_->c_str(),
                                              "org.freedesktop.login1.Session", "LockedHint")) {
                return *hint;
            }
        }
        if (std::optional<bool> active = session_bus_.bool_call(
                "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                "org.freedesktop.ScreenSaver", "GetActive")) {
            return *active;
        }
        return false;
    }

  private:
    DbusConnection system_bus_;
    DbusConnection session_bus_;
    std::optional<std::string> session_path_;
};

}  // namespace

std::unique_ptr<ScreenLockProbe> make_platform_screen_lock_probe() {
    return std::make_unique<PlatformScreenLock>();
}

}  // namespace tovimar
