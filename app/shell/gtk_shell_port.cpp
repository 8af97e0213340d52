/*
 * Forwards each ShellPort call to its ShellActions, posting most of them through
 * run_on_main_thread; refresh_tray and quit call their action on the caller's thread instead. The
 * closed flag gates every action.
 */
#include "app/shell/gtk_shell_port.hpp"

#include "app/shell/page_bridge.hpp"

namespace tovimar::app::shell {

GtkShellPort::GtkShellPort(ShellActions actions) : actions_(std::move(actions)) {}

void GtkShellPort::post_to_main(std::function<void()> work) {
    // Checked before posting and again inside the task, so work queued just before closing is
    // skipped too.
    if (closed.load()) {
        return;
    }
    run_on_main_thread([this, work = std::move(work)] {
        if (!closed.load()) {
            work();
        }
    });
}

void GtkShellPort::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    // Texts from outside (a receiver's name, a window title) may hold bytes that are not UTF-8:
    // they are replaced rather than thrown on.
    std::string text =
        payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // The event is copied into the task because the caller's string_view may not outlive it; the
    // payload was already dumped on the calling thread.
    post_to_main(
        [this, event = std::string(event), text = std::move(text)] { actions_.emit(event, text); });
}

void GtkShellPort::show_main_window() {
    post_to_main([this] { actions_.show_main_window(); });
}

void GtkShellPort::minimise_main_window() {
    post_to_main([this] { actions_.minimise_main_window(); });
}

void GtkShellPort::refresh_tray() {
    if (!closed.load()) {
        actions_.refresh_tray();
    }
}

void GtkShellPort::relabel_tray(TrayLanguage language) {
    post_to_main([this, language] { actions_.relabel_tray(language); });
}

void GtkShellPort::quit(int exit_status) {
    if (!closed.load()) {
        actions_.quit(exit_status);
    }
}

}  // namespace tovimar::app::shell
