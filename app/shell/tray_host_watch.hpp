// Follows the desktop's tray host on the session bus.
//
// At login the program often starts before the panel offers its tray, and a panel may restart
// while the program runs. The host's StatusNotifier watcher (org.kde.StatusNotifierWatcher) is
// followed for the whole run: the program makes its tray icon when the watcher appears and drops it
// when the watcher goes.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace tovimar::app::shell {

class TrayHostWatch {
  public:
    // `on_change` runs on the main loop's thread: true when a watcher is on the bus (the first call
    // tells what the bus has now), false when it has gone or there is no session bus. Repeated
    // calls with the same value are left out.
    explicit TrayHostWatch(std::function<void(bool present)> on_change);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  private:
    void changed(bool present);

    std::function<void(bool)> on_change_;
    int last_ = -1;  // unknown, false, true
    guint watch_ = 0;
};

}  // namespace tovimar::app::shell
