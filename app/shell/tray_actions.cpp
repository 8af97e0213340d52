/*
 * Turns tray refreshes and menu ids into actions on the shared AppContext. A refresh is read with
 * read_tray_refresh, then rebuild_source_menu compares the new entries with app.tray_sources and
 * pushes only changes into a TrayMenuView. on_tray_menu_event dispatches clicks, and a source
 * click either switches the running cast or hands start_from_tray to app.background. The positions
 * the refresh stores in app.tray_sources are what a later "switch:N" click looks up. app.closing
 * is checked before and after the slow browse, so a quit stops a pending start.
 */
#include "app/shell/tray_actions.hpp"

#include "app/core/casting.hpp"
#include "app/core/interface_language.hpp"
#include "core/capture/source_lists.hpp"

namespace tovimar::app {

// Both capture lists are needed; if either fails the whole result is nullopt, which later disables
// the submenu.
std::optional<TraySourceLists> list_tray_sources() {
    auto monitors = list_monitors();
    auto windows = list_windows();
    if (!monitors || !windows) {
        return std::nullopt;
    }
    return TraySourceLists{std::move(monitors).value(), std::move(windows).value(),
                           system_picker()};
}

TrayRefresh read_tray_refresh(AppContext& app, const TraySourceLister& list_sources) {
    TrayRefresh refresh;
    refresh.casting = app.casting.running();
    // A value copy of the settings; nothing below reads app.settings again.
    const Settings settings = app.settings.copy();
    // With no cast and no known receiver the listing is skipped and lists stays nullopt, so
    // tray_menu_state disables the submenu.
    if (refresh.casting || !settings.last_receiver.empty()) {
        refresh.lists = list_sources();
    }
    refresh.language = tray_language(settings.language);
    return refresh;
}

void rebuild_source_menu(AppContext& app, const TrayRefresh& refresh, TrayMenuView& view) {
    const std::vector<TrayEntry> entries = tray_entries(refresh.lists, refresh.language);
    // True only when the sources differ from the stored ones, so an unchanged refresh neither
    // redraws the submenu nor writes the log line; empty entries over an empty store count as
    // unchanged.
    if (replace_tray_sources_if_changed(app.tray_sources, entries)) {
        view.set_entries(entries);
        log_line(app, "tray menu: " + std::to_string(entries.size()) +
                          " screens and windows to switch to");
    }
    // Set on every refresh, since casting and language can change while the entries stay the same.
    view.set_state(tray_menu_state(refresh.lists.has_value(), entries.size(), refresh.casting,
                                   refresh.language));
}

void tray_cannot_start(AppContext& app, const std::string& kind, const std::string& reason) {
    log_line(app, "tray menu: cannot start by itself (" + kind + ")");
    app.shell->show_main_window();
    Json payload;
    payload["kind"] = kind;
    payload["reason"] = reason;
    app.shell->emit("tray", payload);
}

void start_from_tray(const AppHandle& app, const std::string& kind, const std::string& value) {
    const std::string last_receiver = app->settings.copy().last_receiver;
    log_line(*app, "tray menu: start casting a " + kind);
    // The browse blocks for kReceiverBrowseTime (the tests expect 3000 ms) before the receiver
    // matching the last one is chosen.
    const auto chosen = choose_tray_target(app->engine.browse(kReceiverBrowseTime), last_receiver);
    // Quit during the browse: nothing starts, nothing is shown.
    if (app->closing.requested()) {
        log_line(*app, "tray menu: no cast started: the application is closing");
        return;
    }
    if (const auto* cannot = std::get_if<TrayCannotStart>(&chosen)) {
        // These refusals carry no reason text, so the page gets an empty "reason".
        tray_cannot_start(*app, cannot->kind, "");
        return;
    }
    const auto& target = std::get<TrayTarget>(chosen);
    StartArgs args;
    args.id = target.id;
    args.ip = target.address;
    args.port = target.port;
    args.kind = kind;
    args.value = value;
    auto started = start_casting(app, std::move(args), StartedBy::Tray);
    // A start that failed while a quit came in is dropped silently, like a quit during the browse.
    if (!started && app->closing.requested()) {
        log_line(*app, "tray menu: no cast started: the application is closing");
        return;
    }
    if (!started) {
        // The start's error text becomes the page's reason, for example "bad address" in the
        // tests.
        tray_cannot_start(*app, "start_failed", started.error());
    }
}

void on_tray_source_click(const AppHandle& app, std::size_t entry) {
    // Copies the source out under the list's lock, so a refresh that replaces the list afterwards
    // does not change this click.
    const std::optional<TraySource> source = tray_source_at(app->tray_sources, entry);
    if (!source) {
        return;  // the list changed between the click and now
    }
    // Starting needs a browse of several seconds, so it runs on app.background; the handle and
    // source are captured by value for that thread.
    if (!app->casting.running()) {
        // After Quit no new thread is started at all.
        if (app->closing.requested()) {
            return;
        }
        // Joined when the program ends; it looks at the quit after its browse.
        if (!app->background.start(
                [app, source] { start_from_tray(app, source->kind, source->value); })) {
            log_line(*app, "tray menu: failed to spawn thread");
        }
        return;
    }
    // A window's title stays out of the log, as everywhere else in it.
    log_line(*app, source->kind == "window" ? std::string("tray menu: switch to window")
                                            : "tray menu: switch to monitor " + source->value);
    (void)switch_source(*app, source->kind, source->value);
}

void on_tray_menu_event(const AppHandle& app, std::string_view id) {
    const TrayAction action = tray_action_for_id(id);
    // The payload only names the page to open; it is sent after the window is shown.
    const auto emit_tray = [&](const char* kind) {
        Json payload;
        payload["kind"] = kind;
        app->shell->emit("tray", payload);
    };
    switch (action.kind) {
        case TrayAction::Open:
            app->shell->show_main_window();
            break;
        case TrayAction::Settings:
            app->shell->show_main_window();
            emit_tray("settings");
            break;
        case TrayAction::About:
            app->shell->show_main_window();
            emit_tray("about");
            break;
        case TrayAction::Stop:
            stop_casting(*app);
            break;
        case TrayAction::Quit:
            app->shell->quit(0);
            break;
        case TrayAction::Source:
            on_tray_source_click(app, action.entry);
            break;
        case TrayAction::Ignore:
            break;
    }
}

}  // namespace tovimar::app
