/*
 * Follows ownership of the StatusNotifier watcher name on the session bus with GLib's
 * g_bus_watch_name and reports each change once through on_change_. The appeared and vanished
 * lambdas get this object as user data and both go through changed.
 */
#include "app/shell/tray_host_watch.hpp"

namespace tovimar::app::shell {

TrayHostWatch::TrayHostWatch(std::function<void(bool present)> on_change)
    : on_change_(std::move(on_change)) {
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<TrayHostWatch*>(self)->changed(true);
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<TrayHostWatch*>(self)->changed(false);
        },
        this, nullptr);
}

TrayHostWatch::~TrayHostWatch() {
    // No callback runs after this: they are dispatched on this (the main) thread.
    g_bus_unwatch_name(watch_);
}

void TrayHostWatch::changed(bool present) {
    // last_ starts at -1, so the first report always passes.
    if (last_ == static_cast<int>(present)) {
        return;
    }
    last_ = present;
    on_change_(present);
}

}  // namespace tovimar::app::shell
