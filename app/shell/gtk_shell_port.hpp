// The application's window shell (ShellPort) on GTK.
//
// The application calls it from any thread, the cast engine's among them; every call returns at
// once. Widget work is posted to the main loop; the window's state (exists, visible, minimised)
// and whether there is a tray are kept here as atomics the main thread updates, so a query never
// waits for the main loop. Once the program is closing, calls are ignored.
#pragma once

#include <atomic>
#include <functional>

#include "app/core/shell_port.hpp"

namespace tovimar::app::shell {

// What the port asks of the running program on the main thread.
struct ShellActions {
    std::function<void(const std::string& event, const std::string& payload_json)> emit;
    std::function<void()> show_main_window;
    std::function<void()> minimise_main_window;
    std::function<void()> refresh_tray;
    std::function<void(TrayLanguage)> relabel_tray;
    std::function<void(int exit_status)> quit;
};

class GtkShellPort : public ShellPort {
  public:
    explicit GtkShellPort(ShellActions actions);

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void post_to_main(std::function<void()> work) override;
    void show_main_window() override;
    bool main_window_exists() override { return window_exists.load(); }
    bool main_window_visible() override { return window_visible.load(); }
    bool main_window_minimised() override { return window_minimised.load(); }
    void minimise_main_window() override;
    bool has_tray() override { return tray_exists.load(); }
    void refresh_tray() override;
    void relabel_tray(TrayLanguage language) override;
    void quit(int exit_status) override;

    // Set by the program on the main thread.
    std::atomic<bool> window_exists{false};
    std::atomic<bool> window_visible{false};
    std::atomic<bool> window_minimised{false};
    std::atomic<bool> tray_exists{false};
    // Set once the main loop has ended: nothing posted runs any more.
    std::atomic<bool> closed{false};

  private:
    ShellActions actions_;
};

}  // namespace tovimar::app::shell
