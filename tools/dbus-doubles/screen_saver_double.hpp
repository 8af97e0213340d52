// The desktop's screen saver service (org.freedesktop.ScreenSaver), as far as the cast asks it:
// GetActive. Standard input may change its answer: "active yes" / "active no".
#pragma once

#include "tools/dbus-doubles/bus_double.hpp"

namespace tovimar::bus_double {

struct ScreenSaverOptions {
    bool active = false;
    bool silent = false;  // true: the name is owned but no call is ever answered
};

class ScreenSaverDouble : public Service {
  public:
    explicit ScreenSaverDouble(ScreenSaverOptions options) : options_(options) {}

    const char* name() const override { return "org.freedesktop.ScreenSaver"; }
    DBusMessage* answer(DBusMessage* call) override;
    bool command(const std::string& line) override;

  private:
    ScreenSaverOptions options_;
};

}  // namespace tovimar::bus_double
