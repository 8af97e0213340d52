// The tray icon and its menu, drawn with ayatana-appindicator (a StatusNotifier item whose menu the
// desktop's tray host shows through dbusmenu).
//
// It only draws what the tray model says and reports clicks by item id ("open", "switch:3", ...).
// A desktop without a tray host (nobody owns org.kde.StatusNotifierWatcher on the session bus) gets
// no icon at all: the application then runs as one without a tray, so it never hides its window
// where the user could not bring it back.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/tray_model.hpp"

typedef struct _AppIndicator AppIndicator;

namespace tovimar::app::shell {

// True when a StatusNotifier watcher is on the session bus.
bool tray_host_present();

class TrayIndicator {
  public:
    // Builds the menu (open, settings, separator, switch, stop, separator, about, quit; the
    // submenu empty and disabled, stop disabled) and the icon. `on_click` gets each clicked id.
    TrayIndicator(TrayLanguage language, std::function<void(const std::string& id)> on_click);
    ~TrayIndicator();
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

    // The six items' texts in `language`; the switch submenu's text is set again by the next
    // refresh.
    void relabel(TrayLanguage language);
    // Replaces the submenu's entries; their ids are "switch:0", "switch:1", ...
    void set_entries(const std::vector<TrayEntry>& entries);
    void set_state(const TrayMenuState& state);

  private:
    GtkWidget* add_item(const std::string& id, TrayLanguage language, bool enabled);

    std::function<void(const std::string&)> on_click_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* submenu_ = nullptr;
    std::vector<std::pair<std::string, GtkWidget*>> items_;
};

}  // namespace tovimar::app::shell
