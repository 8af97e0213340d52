#include "app/shell/desktop_app.hpp"

#include <glib-unix.h>
#include <jsc/jsc.h>
#include <unistd.h>

#include <cstdio>

#include "app/core/app_folders.hpp"
#include "app/core/cast_marker.hpp"
#include "app/core/casting.hpp"
#include "app/core/core_commands.hpp"
#include "app/core/interface_language.hpp"
#include "app/core/settings.hpp"
#include "app/shell/tray_actions.hpp"
#include "core/common/signal_stack.hpp"

#if __has_include("app/services/service_setup.hpp") && defined(TOVIMAR_HAVE_SERVICES)
#include "app/services/service_setup.hpp"
#define TOVIMAR_WITH_SERVICES 1
#endif

namespace tovimar::app::shell {

namespace {

// The tray menu as the application's view of it.
class IndicatorView : public TrayMenuView {
  public:
    explicit IndicatorView(TrayIndicator& tray) : tray_(tray) {}
    void set_entries(const std::vector<TrayEntry>& entries) override { tray_.set_entries(entries); }
    void set_state(const TrayMenuState& state) override { tray_.set_state(state); }

  private:
    TrayIndicator& tray_;
};

// A cast's engine that has not let go in the time quitting gives it still runs on threads of its
// own, with the application's state in hand; it must not run on while the process's static objects
// are destroyed. Everything the next start needs is on disk already: the settings and the usage
// counts are written as they change, the log line by line. The cast was asked to stop, so its
// marker goes too (the next start has no unfinished cast to report). The process ends here.
[[noreturn]] void end_leaving_cast_threads(AppContext& app, int status) {
    if (app.folders.app_data) {
        set_casting_marker(*app.folders.app_data, false);
    }
    log_line(app, "quit: ending without the cast's threads");
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

DesktopApp::DesktopApp(DesktopOptions options, std::unique_ptr<InstanceListener> instance)
    : options_(options), instance_(std::move(instance)) {
    ShellActions actions;
    actions.emit = [this](const std::string& event, const std::string& payload) {
        window_->emit(event, payload);
    };
    actions.show_main_window = [this] { show_main_window(); };
    actions.minimise_main_window = [this] { window_->minimise(); };
    actions.refresh_tray = [this] { refresh_tray(); };
    actions.relabel_tray = [this](TrayLanguage language) {
        if (tray_) {
            tray_->relabel(language);
        }
    };
    actions.quit = [this](int status) { quit(status); };
    port_ = std::make_shared<GtkShellPort>(std::move(actions));
    app_ = make_app_context(resolve_app_folders(), port_);
    router_ = std::make_unique<CommandRouter>();
}

DesktopApp::~DesktopApp() {
    // The main loop has ended: no worker may reach WebKit any more, and everything of ours that
    // still runs is told to give up, then joined, so that nothing of ours runs inside exit().
    port_->closed = true;
    close_page_bridge();
    app_->closing.request();
    {
        std::lock_guard lock(refresh_mutex_);
        refresh_stop_ = true;
    }
    refresh_wake_.notify_all();
    if (refresh_thread_.joinable()) {
        refresh_thread_.join();
    }
    if (quit_thread_.joinable()) {
        quit_thread_.join();
    }
    app_->background.join_all();  // a tray start in its browse, reports and deletions under way
#ifdef TOVIMAR_WITH_SERVICES
    stop_services();
#endif
    router_.reset();  // running tasks have given up their requests; their answers are dropped
    tray_host_.reset();
    tray_.reset();
    window_.reset();
    if (!app_->wait_for_watchers(std::chrono::milliseconds(0))) {
        end_leaving_cast_threads(*app_, exit_status_.load());
    }
}

int DesktopApp::run() {
    ShellWindowOptions window_options;
    window_options.automation = options_.automation;
    window_options.bridge.invoke =
        [this](const std::string& name, const nlohmann::ordered_json& args,
               BridgeResponder respond) { router_->invoke(name, args, std::move(respond)); };
    window_options.bridge.set_title = [this](const std::string& text) { window_->set_title(text); };
    window_options.on_close_request = [this] { return on_close_request(); };
    window_options.on_view_close = [this] { quit(0); };
    if (app_->folders.local) {
        window_options.web_data_folder = *app_->folders.local / "webview";
    }
    window_ = std::make_unique<ShellWindow>(std::move(window_options));
    g_signal_connect(window_->window(), "show", G_CALLBACK(+[](GtkWidget*, gpointer port) {
                         static_cast<GtkShellPort*>(port)->window_visible = true;
                     }),
                     port_.get());
    g_signal_connect(window_->window(), "hide", G_CALLBACK(+[](GtkWidget*, gpointer port) {
                         static_cast<GtkShellPort*>(port)->window_visible = false;
                     }),
                     port_.get());
    g_signal_connect(window_->window(), "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer port) {
                         static_cast<GtkShellPort*>(port)->window_minimised =
                             (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                         return FALSE;
                     }),
                     port_.get());
    port_->window_exists = true;

    instance_->set_log([this](const std::string& line) { log_line(*app_, line); });
    g_unix_fd_add(
        instance_->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
            auto* app = static_cast<DesktopApp*>(self);
            if (app->quitting_.load()) {
                // A window that is going never comes back: a later start waits for our end.
                app->instance_->stop_listening();
                return G_SOURCE_REMOVE;
            }
            app->instance_->accept_requests([app] { app->show_main_window(); });
            return G_SOURCE_CONTINUE;
        },
        this);
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            static_cast<DesktopApp*>(self)->setup();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    port_->closed = true;
    close_page_bridge();
    return exit_status_.load();
}

void DesktopApp::setup() {
    // Without a data folder (no home folder) nothing is read or written anywhere else instead: the
    // program runs with the default settings and keeps no crash evidence.
    const FolderResult& folder = app_->folders.app_data;
    std::optional<PendingCrashReport> pending;
#ifdef TOVIMAR_WITH_SERVICES
    // JavaScriptCore installs SIGSEGV and SIGBUS handlers of its own the first time it runs (the
    // page's first call would do it), without a signal stack: run it now, so that the crash hook
    // goes in front of them and a thread that overflows its stack is still recorded.
    g_object_unref(jsc_context_new());
    if (folder) {
        pending = take_crash_and_install_hook(*folder);
    }
#endif
    const Settings settings = folder ? load_settings(*folder) : Settings{};
    {
        std::lock_guard lock(app_->pending_crash.mutex);
        app_->pending_crash.report = std::move(pending);
    }
    const TrayLanguage language = tray_language(settings.language);
    {
        std::lock_guard lock(app_->settings.mutex);
        app_->settings.settings = settings;
    }
    register_core_commands(*router_, app_);
#ifdef TOVIMAR_WITH_SERVICES
    register_service_commands(*router_, app_);
    start_services(app_);
    set_web_engine_version(std::to_string(webkit_get_major_version()) + "." +
                           std::to_string(webkit_get_minor_version()) + "." +
                           std::to_string(webkit_get_micro_version()));
#endif
    if (options_.extra_commands) {
        options_.extra_commands(*router_, app_);
    }
    if (tray_host_present()) {
        build_tray(language);
    } else {
        log_line(*app_, "tray: this desktop has no tray host; running without a tray icon");
    }
    // A panel that starts after the program, or restarts, brings its tray host later.
    tray_host_ = std::make_unique<TrayHostWatch>([this](bool present) { on_tray_host(present); });
    refresh_thread_ = std::thread([this] {
        const ThreadSignalStack signal_stack;
        tray_refresh_loop();
    });
    if (!options_.minimized || !tray_) {
        show_main_window();
    }
    window_->load_page();
}

void DesktopApp::build_tray(TrayLanguage language) {
    tray_ = std::make_unique<TrayIndicator>(
        language, [this](const std::string& id) { on_tray_menu_event(app_, id); });
    port_->tray_exists = true;
}

void DesktopApp::on_tray_host(bool present) {
    if (quitting_.load()) {
        return;
    }
    if (present && !tray_) {
        TrayLanguage language;
        {
            std::lock_guard lock(app_->settings.mutex);
            language = tray_language(app_->settings.settings.language);
        }
        build_tray(language);
        log_line(*app_, "tray: a tray host has appeared; the tray icon is there");
    } else if (!present && tray_) {
        port_->tray_exists = false;
        tray_.reset();
        {
            // A later tray starts with an empty submenu: the next refresh fills it.
            std::lock_guard lock(app_->tray_sources.mutex);
            app_->tray_sources.sources.clear();
        }
        log_line(*app_, "tray: the tray host has gone; running without a tray icon");
        // Nothing could bring a hidden window back now.
        if (!port_->window_visible.load()) {
            show_main_window();
        }
    }
}

void DesktopApp::show_main_window() {
    window_->show();
}

bool DesktopApp::on_close_request() {
    if (app_->casting.running() && tray_) {
        return true;  // hidden; the cast goes on and the tray brings the window back
    }
    quit(0);
    return false;
}

void DesktopApp::quit(int status) {
    if (quitting_.exchange(true)) {
        return;
    }
    exit_status_ = status;
    // From here on no cast starts (a start that got in first has filled its slots once the start
    // lock is free, so the stop below reaches it), and every command task, background send and
    // helper program gives up at once.
    app_->closing.request();
    { std::lock_guard start_lock(app_->casting.start); }
    stop_casting(*app_);
    log_line(*app_, "quit");
    // The window goes at once, whatever still has to end, and a later start no longer brings it
    // back: it finds no socket and waits until this program has ended.
    run_on_main_thread([this] {
        instance_->stop_listening();
        if (window_) {
            window_->hide();
        }
    });
    // A running cast gets its clean end (bounded); nothing else is waited for here. The wait runs
    // off the main thread: the cast's last events still reach the page meanwhile.
    quit_thread_ = std::thread([this] {
        const ThreadSignalStack signal_stack;
        if (!app_->wait_for_watchers(kQuitCastWait)) {
            log_line(*app_, "quit: the cast did not end in time");
        }
        run_on_main_thread([] {
            close_page_bridge();
            gtk_main_quit();
        });
    });
}

void DesktopApp::refresh_tray() {
    if (!port_->tray_exists.load()) {
        return;
    }
    TrayRefresh refresh = read_tray_refresh(*app_, list_tray_sources);
    port_->post_to_main([this, refresh = std::move(refresh)] {
        if (tray_) {
            IndicatorView view(*tray_);
            rebuild_source_menu(*app_, refresh, view);
        }
    });
}

void DesktopApp::tray_refresh_loop() {
    std::unique_lock lock(refresh_mutex_);
    for (;;) {
        if (refresh_wake_.wait_for(lock, kTrayRefreshPeriod, [this] { return refresh_stop_; })) {
            return;
        }
        lock.unlock();
        refresh_tray();
        lock.lock();
    }
}

}  // namespace tovimar::app::shell
