// The running application: the window, the tray and the application core, wired together.
#pragma once

#include <memory>

#include "app/shell/shell_window.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray_indicator.hpp"

namespace tovimar::app::shell {

struct DesktopOptions {
    bool minimized = false;
    bool automation = false;
};

class DesktopApp {
  public:
    DesktopApp(DesktopOptions options, std::unique_ptr<InstanceListener> instance);
    ~DesktopApp();

    // Creates the hidden window, runs the setup, and dispatches events until the application
    // ends; the process's exit status.
    int run();

  private:
    void setup();
    void show_main_window();
    void exit_with(int status);

    DesktopOptions options_;
    std::unique_ptr<InstanceListener> instance_;
    std::unique_ptr<ShellWindow> window_;
    std::unique_ptr<TrayIndicator> tray_;
    int exit_status_ = 0;
};

}  // namespace tovimar::app::shell
