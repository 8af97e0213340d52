// The main window: "main", a GTK window holding the web view that shows our page.
//
// It is created hidden, 540 x 660, never smaller than 460 x 560, centred, with the product's name
// as its title and the application's icon. The web view loads only our own page: any navigation
// to another address and any new window are refused, files dropped on it are not taken, and the
// bridge answers only our page. Every call here runs on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/page_bridge.hpp"

namespace tovimar::app::shell {

inline constexpr int kWindowWidth = 540;
inline constexpr int kWindowHeight = 660;
inline constexpr int kWindowMinWidth = 460;
inline constexpr int kWindowMinHeight = 560;

struct ShellWindowOptions {
    // Let WebKitWebDriver drive the web view (the program's --automation switch).
    bool automation = false;
    BridgeHandlers bridge;
    // A close request from the user; answer true to keep the window (hide it instead).
    std::function<bool()> on_close_request;
    // The web view was asked to close (WebDriver ending its session with --automation).
    std::function<void()> on_view_close;
    // Where the web view keeps the page's storage and its cache (in the application's local
    // folder); none: nothing is kept. Never WebKit's default, which is named after the program
    // and so is the installation folder of a per-user install, replaced by every update.
    std::optional<std::filesystem::path> web_data_folder;
};

class ShellWindow {
  public:
    explicit ShellWindow(ShellWindowOptions options);
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    // Loads the page (once, at start).
    void load_page();

    // Show, de-iconify and raise with the keyboard focus.
    void show();
    void hide();
    void minimise();
    bool is_visible() const;
    bool is_minimised() const;
    void set_title(const std::string& text);
    // Sends an event to the page: its listeners of `event` get `payload_json`.
    void emit(const std::string& event, const std::string& payload_json);

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

  private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);

    ShellWindowOptions options_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool iconified_ = false;
};

}  // namespace tovimar::app::shell
