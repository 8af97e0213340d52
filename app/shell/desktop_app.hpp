// The running program: the application core wired to the window, the page's bridge and the tray.
//
// `run` follows the start-up order: the hidden window exists first; the setup then takes over the
// previous run's crash evidence, loads the settings, starts the services, builds the tray (when the
// desktop has a tray host) and its refresh loop, shows the window unless started minimised, and
// only then loads the page, so no command of the page is handled before the setup is done. The tray
// then follows the desktop's tray host: made when a host appears, dropped when it goes.
//
// Quitting hides the window at once, makes sure no cast starts any more (a tray start in its
// browse gives up), stops a running cast and waits for it to end (a few seconds at most), so that
// the cast's marker is removed and the next start does not report an unfinished cast. Everything
// else is told to give up at once (command tasks' uploads and downloads, the usage pass, background
// sends: their curl children are ended by process id) and joined before the process ends; answers
// that come too late are dropped, and once the main loop has ended no thread touches WebKit. A
// cast whose engine has not ended by then is not waited for any longer: once the rest is joined,
// the process ends at once (_exit), so that no thread of ours runs while static objects go. From
// the moment quitting begins, a later start is not served: it waits for this program's end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/core/app_context.hpp"
#include "app/core/command_router.hpp"
#include "app/shell/gtk_shell_port.hpp"
#include "app/shell/shell_window.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray_host_watch.hpp"
#include "app/shell/tray_indicator.hpp"

namespace tovimar::app::shell {

struct DesktopOptions {
    bool minimized = false;
    bool automation = false;
    // Commands beyond the page's own, added at setup (the test build's: test_commands.hpp).
    std::function<void(CommandRouter&, const AppHandle&)> extra_commands;
};

// The tray refresh's period.
inline constexpr std::chrono::seconds kTrayRefreshPeriod{3};
// How long quitting waits for a running cast to end.
inline constexpr std::chrono::seconds kQuitCastWait{6};

class DesktopApp {
  public:
    DesktopApp(DesktopOptions options, std::unique_ptr<InstanceListener> instance);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    // Runs the program until it ends; the process's exit status.
    int run();

  private:
    void setup();
    void build_tray(TrayLanguage language);
    // The desktop's tray host came or went: the tray icon follows it.
    void on_tray_host(bool present);
    void show_main_window();
    // A close request of the window: true keeps it (hidden).
    bool on_close_request();
    // Stops a cast, waits for it to end (bounded), then ends the main loop with `status`.
    void quit(int status);
    void refresh_tray();
    void tray_refresh_loop();

    DesktopOptions options_;
    std::unique_ptr<InstanceListener> instance_;
    std::shared_ptr<GtkShellPort> port_;
    AppHandle app_;
    std::unique_ptr<CommandRouter> router_;
    std::unique_ptr<ShellWindow> window_;
    std::unique_ptr<TrayIndicator> tray_;
    std::unique_ptr<TrayHostWatch> tray_host_;

    std::atomic<bool> quitting_{false};
    std::atomic<int> exit_status_{0};
    std::mutex refresh_mutex_;
    std::condition_variable refresh_wake_;
    bool refresh_stop_ = false;
    std::thread refresh_thread_;
    std::thread quit_thread_;
};

}  // namespace tovimar::app::shell
