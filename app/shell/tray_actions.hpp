// What the tray's menu does, without a display: the periodic refresh of the switch submenu, the
// clicks on its items, and the cast it starts by itself.
//
// The refresh reads the running cast, the settings and (when they matter) the lists of screens
// and windows on the calling thread, then hands the menu's new content to the main thread, where
// `rebuild_source_menu` brings a `TrayMenuView` (the GTK menu, or a recording view in tests) up to
// date. A click on a source entry switches the running cast, or starts one to the last used
// receiver on a thread of its own; when that cannot happen the window is shown and the page is
// told why with a "tray" event.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/shell/tray_model.hpp"

namespace tovimar::app {

// The menu as drawn: the shell's menu, or a recorder in tests. Called on the main thread only.
class TrayMenuView {
  public:
    virtual ~TrayMenuView() = default;
    virtual void set_entries(const std::vector<TrayEntry>& entries) = 0;
    virtual void set_state(const TrayMenuState& state) = 0;
};

// The screens and windows, or nothing when either list cannot be made.
using TraySourceLister = std::function<std::optional<TraySourceLists>()>;
// The capture's own lists.
std::optional<TraySourceLists> list_tray_sources();

// What one refresh found, read on the calling thread.
struct TrayRefresh {
    std::optional<TraySourceLists> lists;
    TrayLanguage language = TrayLanguage::English;
    bool casting = false;
};
// The lists are made only while a cast runs or a last receiver is known.
TrayRefresh read_tray_refresh(AppContext& app, const TraySourceLister& list_sources);

// Main thread: the submenu's entries when they changed (logged then), its text and enabling, and
// the stop item's enabling.
void rebuild_source_menu(AppContext& app, const TrayRefresh& refresh, TrayMenuView& view);

// A click on a menu item, by its id (main thread).
void on_tray_menu_event(const AppHandle& app, std::string_view id);
// A click on the submenu's entry `entry`: switch the cast, or start one from the tray.
void on_tray_source_click(const AppHandle& app, std::size_t entry);
// A cast started from the tray (on its own thread): to the last receiver, browsed for now.
void start_from_tray(const AppHandle& app, const std::string& kind, const std::string& value);
// Shows the window and tells the page why the tray could not start a cast.
void tray_cannot_start(AppContext& app, const std::string& kind, const std::string& reason);

}  // namespace tovimar::app
