/*
 * Draws the tray icon and menu with ayatana-appindicator and GTK, and turns item activations into
 * id strings for on_click_. The constructor builds the fixed items through add_item, which records
 * each id with its widget in items_ and stores the id on the widget; on_activate reads that id
 * back. relabel and set_state find items in items_ by id, while set_entries rebuilds the switch
 * submenu with "switch:N" ids by position. tray_host_present is a separate one-off bus query for
 * whether a tray host exists.
 */
#include "app/shell/tray_indicator.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>

#include "app/deployment/deployment.hpp"
#include "app/shell/embedded_file.hpp"
#include "app/shell/single_instance.hpp"

namespace tovimar::app::shell {
namespace {

constexpr const char* kIconName = "tovimar-desktop";
constexpr const char* kIconFile = "128x128.png";
constexpr const char* kItemIdKey = "tovimar-item-id";

// The icon as a file in our runtime folder, for the tray host to read by name: the installed
// theme may not have it (a program started from its build folder).
std::string icon_folder() {
    const std::filesystem::path folder = instance_folder() / "tray-icon";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // Only the embedded file keyed kIconFile is written, saved under kIconName plus ".png" so the
    // host finds it by the icon name.
    for (const EmbeddedFile& file : icon_files()) {
        if (std::string_view(file.key) == kIconFile) {
            std::ofstream out(folder / (std::string(kIconName) + ".png"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(file.bytes),
                      static_cast<std::streamsize>(file.size));
        }
    }
    return folder.string();
}

void on_activate(GtkMenuItem* item, gpointer self) {
    auto* callback = static_cast<std::function<void(const std::string&)>*>(self);
    // The id was stored by add_item or set_entries with g_free as its destroy function, so it
    // lives as long as the item.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    if (id != nullptr) {
        (*callback)(id);
    }
}

}  // namespace

bool tray_host_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a session bus there can be no host.
    if (bus == nullptr) {
        return false;
    }
    // Asks the bus daemon whether anyone owns the watcher name, waiting at most 2000 ms; when the
    // call fails reply is null and owned stays FALSE.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

TrayIndicator::TrayIndicator(TrayLanguage language,
                             std::function<void(const std::string& id)> on_click)
    : on_click_(std::move(on_click)) {
    menu_ = gtk_menu_new();
    // Takes the floating reference, so the menu stays alive until the destructor's own unref.
    g_object_ref_sink(menu_);
    add_item(std::string(kTrayOpen), language, true);
    add_item(std::string(kTraySettings), language, true);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    // The switch item is created disabled and gets no id; it only opens the submenu.
    GtkWidget* switch_item = add_item(std::string(kTraySwitch), language, false);
    submenu_ = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(switch_item), submenu_);
    add_item(std::string(kTrayStop), language, false);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    add_item(std::string(kTrayAbout), language, true);
    add_item(std::string(kTrayQuit), language, true);
    gtk_widget_show_all(menu_);

    indicator_ = app_indicator_new(kIconName, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator_, icon_folder().c_str());
    app_indicator_set_icon_full(indicator_, kIconName, std::string(product_name).c_str());
    app_indicator_set_title(indicator_, std::string(product_name).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // What a host does on a left click is its own choice; the secondary activation (a middle
    // click on most hosts) opens the window.
    app_indicator_set_secondary_activate_target(indicator_, items_.front().second);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIndicator::~TrayIndicator() {
    // Set passive first so the host stops showing the icon before the indicator is released.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    // Destroying removes the menu and its items; the unref then balances the ref_sink in the
    // constructor.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
}

GtkWidget* TrayIndicator::add_item(const std::string& id, TrayLanguage language, bool enabled) {
    GtkWidget* item =
        gtk_menu_item_new_with_label(std::string(tray_item_text(id, language)).c_str());
    gtk_widget_set_sensitive(item, enabled);
    // The handler gets a pointer to on_click_, whose address stays fixed because the indicator
    // cannot be copied.
    if (id != kTraySwitch) {
        g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), &on_click_);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    items_.emplace_back(id, item);
    return item;
}

void TrayIndicator::relabel(TrayLanguage language) {
    for (const TrayItemLabel& label : tray_item_labels(language)) {
        for (const auto& [id, item] : items_) {
            // The switch item is relabelled too, but set_state later overwrites its text with the
            // casting-dependent one.
            if (id == label.id) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(item), std::string(label.text).c_str());
            }
        }
    }
}

void TrayIndicator::set_entries(const std::vector<TrayEntry>& entries) {
    // Old entries are destroyed first, which also frees their stored ids.
    GList* children = gtk_container_get_children(GTK_CONTAINER(submenu_));
    for (GList* child = children; child != nullptr; child = child->next) {
        gtk_widget_destroy(GTK_WIDGET(child->data));
    }
    g_list_free(children);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        GtkWidget* item = gtk_menu_item_new_with_label(entries[i].label.c_str());
        // The id is the entry's position, the same position rebuild_source_menu stores in
        // app.tray_sources, so a click maps back to the same source.
        const std::string id = std::string(kTraySourcePrefix) + std::to_string(i);
        g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), &on_click_);
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu_), item);
        // Shown one by one, since show_all ran only once in the constructor.
        gtk_widget_show(item);
    }
}

void TrayIndicator::set_state(const TrayMenuState& state) {
    for (const auto& [id, item] : items_) {
        // Only the switch and stop items depend on the state; the others keep their enabling from
        // add_item.
        if (id == kTraySwitch) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(item), std::string(state.switch_text).c_str());
            gtk_widget_set_sensitive(item, state.switch_enabled);
        } else if (id == kTrayStop) {
            gtk_widget_set_sensitive(item, state.stop_enabled);
        }
    }
}

}  // namespace tovimar::app::shell
