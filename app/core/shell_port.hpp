// ShellPort: what the application asks of its window shell.
//
// The application's logic (commands, the cast's life, the settings) never touches a widget: it
// asks the shell through this interface, which the GTK shell implements and tests replace with a
// recording fake. Every function may be called from any thread (the cast engine's threads among
// them, some holding engine locks), so each must return promptly: the shell hands widget work to
// its main loop and answers window queries from state it keeps itself. Failures are ignored by the
// callers, as a window that cannot be shown or an event that cannot be delivered changes nothing
// about a cast.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovimar::app {

// The language the tray's texts are shown in.
enum class TrayLanguage { English, Chinese };

class ShellPort {
  public:
    virtual ~ShellPort() = default;

    // Sends an event ("status", "tray") with its JSON payload to the page.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Runs `work` on the main thread, later; never waits for it.
    virtual void post_to_main(std::function<void()> work) = 0;

    // Shows, unminimises and focuses the main window.
    virtual void show_main_window() = 0;
    // Whether the main window exists, is visible (not hidden in the tray) and is minimised. A
    // query that cannot be answered reads as false.
    virtual bool main_window_exists() = 0;
    virtual bool main_window_visible() = 0;
    virtual bool main_window_minimised() = 0;
    // Asks the window manager to minimise the main window.
    virtual void minimise_main_window() = 0;

    // Whether the tray icon and its menu exist.
    virtual bool has_tray() = 0;
    // Brings the tray's switch submenu and stop item up to date with the cast and the sources.
    virtual void refresh_tray() = 0;
    // Gives the tray's six items their texts in this language.
    virtual void relabel_tray(TrayLanguage language) = 0;

    // Ends the application with this exit status.
    virtual void quit(int exit_status) = 0;
};

}  // namespace tovimar::app
