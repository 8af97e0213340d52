/*
 * Turns a cast's engine events into log lines, window moves, page payloads and tray refreshes, and
 * winds down a cast once its result arrives. The callback from make_status_callback forwards each
 * event to on_cast_event. The shared minimised_by_app flag links minimising on Casting to a later
 * restore, and is exchanged so only one path brings the window back. watch_cast waits for the
 * result, then removes the marker, clears the slots still owned by this cast and counts usage. On
 * failure it also logs, reports, restores the window and emits "failed", and last it waits for the
 * channel to close before signing off.
 */
#include "app/core/cast_watcher.hpp"

#include <cmath>
#include <type_traits>
#include <variant>

#include "app/core/cast_marker.hpp"

namespace tovimar::app {

namespace {

// Text from the first occurrence of this prefix onward, the quoted title included, is cut by
// without_window_title.
constexpr const char* kWindowNamed = "window containing \"";

void show_window(AppContext& app) {
    if (app.shell) {
        app.shell->show_main_window();
    }
}

void emit_status(AppContext& app, const Json& payload) {
    if (app.shell) {
        app.shell->emit("status", payload);
    }
}

// Brings the window back when the application had minimised it (at most once).
void restore_if_minimised_by_app(AppContext& app) {
    // exchange(false) reads and clears in one step, so when several engine threads report
    // SourceLost or Ended at once only one of them shows the window.
    if (app.minimised_by_app.exchange(false)) {
        show_window(app);
    }
}

void on_cast_event(AppContext& app, bool minimize_on_cast, const CastEvent& event) {
    namespace ev = cast_event;
    if (std::optional<std::string> text = event_log_text(event)) {
        log_line(app, *text);
    }
    ShellPort* shell = app.shell.get();
    if (std::holds_alternative<ev::NeedsCode>(event)) {
        show_window(app);
    } else if (std::holds_alternative<ev::Casting>(event)) {
        // Only a window that exists, is visible and is not already minimised gets minimised, so
        // the flag records only minimising the application itself did.
        if (minimize_on_cast && shell != nullptr && shell->main_window_exists() &&
            shell->main_window_visible() && !shell->main_window_minimised()) {
            shell->minimise_main_window();
            app.minimised_by_app.store(true);
        }
    } else if (std::holds_alternative<ev::SourceLost>(event)) {
        restore_if_minimised_by_app(app);
    } else if (const ev::Ended* ended = std::get_if<ev::Ended>(&event)) {
        // A cast the user stopped leaves the window where it is; any other end reason restores it
        // if the application had minimised it.
        if (ended->reason != "stopped") {
            restore_if_minimised_by_app(app);
        }
    }
    emit_status(app, status_payload(event));
    // Other events, including the frequent receiver statistics and bitrate reports, leave the tray
    // alone.
    const bool tray_follows = std::holds_alternative<ev::Casting>(event) ||
                              std::holds_alternative<ev::SourceLost>(event) ||
                              std::holds_alternative<ev::Switched>(event) ||
                              std::holds_alternative<ev::Ended>(event);
    if (tray_follows && shell != nullptr) {
        shell->refresh_tray();
    }
}

void count_end_usage(AppContext& app, const CastResult& result) {
    const auto& count = app.services.count_usage;
    if (!count) {
        return;
    }
    if (!result.has_value()) {
        const std::string& kind = result.error().kind;
        // Only these error kinds get their own usage word; any other kind, "stopped" for one, is
        // counted as fail.other, keeping the set of words fixed.
        for (const char* known : {"no_picture", "protocol", "encoder", "capture", "network"}) {
            if (kind == known) {
                count(std::string("fail.") + known);
                return;
            }
        }
        count("fail.other");
        return;
    }
    const CastSummary& summary = result.value();
    const double minutes = summary.duration_s / 60.0;
    // Example: 90 seconds gives 1.5 minutes and counts length.1to10m; exactly 600 seconds gives
    // 10.0 and counts length.over10m.
    count(minutes < 1.0 ? "length.under1m" : minutes < 10.0 ? "length.1to10m" : "length.over10m");
    // Encoders outside this list are counted for length only, with no encoder word.
    if (summary.encoder == "nvenc" || summary.encoder == "x264" || summary.encoder == "amf") {
        count("encoder." + summary.encoder);
    }
}

}  // namespace

std::string without_window_title(const std::string& text) {
    const std::size_t at = text.find(kWindowNamed);
    if (at == std::string::npos) {
        return text;
    }
    // Example: "could not find window containing \"X\"" becomes "could not find window", because
    // the prefix itself begins with that word.
    return text.substr(0, at) + "window";
}

Json status_payload(const CastEvent& event) {
    namespace ev = cast_event;
    // Keys go in byte order.
    return std::visit(
        [](const auto& e) -> Json {
            using E = std::decay_t<decltype(e)>;
            Json payload = Json::object();
            if constexpr (std::is_same_v<E, ev::Connecting>) {
                payload["kind"] = "connecting";
            } else if constexpr (std::is_same_v<E, ev::NeedsCode>) {
                payload["kind"] = "needs_code";
            } else if constexpr (std::is_same_v<E, ev::Casting>) {
                payload["format"] = e.format;
                payload["height"] = e.height;
                payload["kind"] = "casting";
                payload["receiver"] = e.receiver;
                payload["width"] = e.width;
            } else if constexpr (std::is_same_v<E, ev::Reconnecting>) {
                payload["kind"] = "reconnecting";
                payload["reason"] = e.reason;
            } else if constexpr (std::is_same_v<E, ev::Reconnected>) {
                payload["kind"] = "reconnected";
            } else if constexpr (std::is_same_v<E, ev::Receiver>) {
                payload["decode_ms"] = e.decode_ms;
                payload["dropped"] = e.dropped;
                // NaN or infinity has no JSON number form, so a non-finite frame rate goes to the
                // page as null.
                payload["fps"] = std::isfinite(e.fps) ? Json(e.fps) : Json(nullptr);
                payload["kind"] = "stats";
            } else if constexpr (std::is_same_v<E, ev::Bitrate>) {
                payload["bps"] = e.bps;
                payload["kind"] = "bitrate";
            } else if constexpr (std::is_same_v<E, ev::Still>) {
                payload["kind"] = "still";
                payload["still"] = e.still;
            } else if constexpr (std::is_same_v<E, ev::SourceLost>) {
                payload["kind"] = "source_lost";
            } else if constexpr (std::is_same_v<E, ev::Switched>) {
                payload["kind"] = "switched";
            } else if constexpr (std::is_same_v<E, ev::SwitchFailed>) {
                payload["kind"] = "switch_failed";
                payload["reason"] = e.reason;
            } else if constexpr (std::is_same_v<E, ev::ScreenLocked>) {
                payload["kind"] = "locked";
                payload["locked"] = e.locked;
            } else {
                // Ended is the only type left for the final branch, so a new event alternative
                // stops compiling here until it gets a branch of its own.
                static_assert(std::is_same_v<E, ev::Ended>);
                payload["kind"] = "ended";
                payload["reason"] = e.reason;
            }
            return payload;
        },
        event);
}

Json failed_payload(const CastError& error) {
    Json payload = Json::object();
    payload["code"] = error.kind;
    payload["kind"] = "failed";
    payload["reason"] = error.message;
    return payload;
}

std::optional<std::string> event_log_text(const CastEvent& event) {
    namespace ev = cast_event;
    if (std::holds_alternative<ev::Receiver>(event)) {
        return std::nullopt;
    }
    // Only the two events carrying free reason text are rebuilt with the title removed before
    // formatting; every other event is formatted as it is.
    if (const ev::SwitchFailed* failed = std::get_if<ev::SwitchFailed>(&event)) {
        return cast_event_text(ev::SwitchFailed{without_window_title(failed->reason)});
    }
    if (const ev::Ended* ended = std::get_if<ev::Ended>(&event)) {
        return cast_event_text(ev::Ended{without_window_title(ended->reason)});
    }
    return cast_event_text(event);
}

StatusCallback make_status_callback(const AppHandle& app, bool minimize_on_cast) {
    // The callback captures a copy of the handle and the setting's value when it is made, so a
    // later change to the setting does not affect this cast.
    return
        [app, minimize_on_cast](CastEvent event) { on_cast_event(*app, minimize_on_cast, event); };
}

void clear_cast_slots(AppContext& app, const CastIdentity& own) {
    {
        std::lock_guard lock(app.casting.stop_mutex);
        // Each slot is emptied only if it still holds this cast's object; a newer cast may already
        // have stored its own, which must stay. The three mutexes are taken one after another,
        // never two at once.
        if (app.casting.stop == own.stop) {
            app.casting.stop.reset();
        }
    }
    {
        std::lock_guard lock(app.casting.switch_mutex);
        if (app.casting.switch_slot == own.switch_slot) {
            app.casting.switch_slot.reset();
        }
    }
    // The moved-out sender lives in dropped until the function returns, so it is destroyed after
    // code_mutex has been released.
    std::shared_ptr<CodeChannel::Sender> dropped;
    {
        std::lock_guard lock(app.casting.code_mutex);
        if (app.casting.code_tx.get() == own.code_tx) {
            dropped = std::move(app.casting.code_tx);
        }
    }
}

void watch_cast(AppHandle app, CastHandle handle, CastIdentity own, bool started_by_tray) {
    // The result, as join_cast_thread gives it, but without waiting for the engine's threads to
    // let go first: the next cast may start as soon as this one's result is in.
    std::optional<CastResult> received = handle.result_rx.receive();
    // An empty receive is turned into an "other" error, so the rest of the watcher always has a
    // result to act on.
    CastResult result =
        received ? std::move(*received)
                 : CastResult(unexpected(make_cast_error("other", "the cast thread crashed")));

    // start_casting refuses to start without a data folder, so when it is missing no marker was
    // ever written.
    if (app->folders.app_data) {
        set_casting_marker(*app->folders.app_data, false);
    }
    clear_cast_slots(*app, own);
    count_end_usage(*app, result);

    if (!result.has_value()) {
        const CastError& error = result.error();
        // The log and the report get the same text: a window's title never leaves the computer.
        const std::string logged_message = without_window_title(error.message);
        log_line(*app, "failed: " + error.kind + " (" + logged_message + ")");
        if (app->services.maybe_report_failure) {
            app->services.maybe_report_failure(error.kind, logged_message);
        }
        // The flag is taken before the tray test so it is cleared on every failure: a window the
        // application minimised comes back for any error, and a tray-started cast's window also
        // comes back for any error but "stopped".
        const bool restored = app->minimised_by_app.exchange(false);
        if (restored || (started_by_tray && error.kind != "stopped")) {
            show_window(*app);
        }
        emit_status(*app, failed_payload(error));
    }
    // No thread of this cast outlives its watcher by more than the grace.
    handle.result_rx.wait_closed(handle.finish_grace);
    // Pairs with the watcher_started in start_casting and is reached on every path, failed or not,
    // after the grace wait.
    app->watcher_finished();
}

}  // namespace tovimar::app
