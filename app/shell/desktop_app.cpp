#include "app/shell/desktop_app.hpp"

#include <glib-unix.h>

namespace tovimar::app::shell {

DesktopApp::DesktopApp(DesktopOptions options, std::unique_ptr<InstanceListener> instance)
    : options_(options), instance_(std::move(instance)) {}

DesktopApp::~DesktopApp() = default;

int DesktopApp::run() {
    ShellWindowOptions window_options;
    window_options.automation = options_.automation;
    window_options.bridge.invoke = [](const std::string& name, const nlohmann::json&,
                                      BridgeResponder respond) {
        respond(unexpected("Command " + name + " not found"));
    };
    window_options.bridge.set_title = [this](const std::string& text) { window_->set_title(text); };
    window_options.on_close_request = [this] {
        exit_with(0);
        return false;
    };
    window_ = std::make_unique<ShellWindow>(std::move(window_options));
    g_unix_fd_add(
        instance_->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer self) -> gboolean {
            auto* app = static_cast<DesktopApp*>(self);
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
    return exit_status_;
}

void DesktopApp::setup() {
    if (tray_host_present()) {
        tray_ =
            std::make_unique<TrayIndicator>(TrayLanguage::English, [this](const std::string& id) {
                if (id == "quit") {
                    exit_with(0);
                } else if (id == "open") {
                    show_main_window();
                }
            });
    }
    window_->load_page();
    if (!options_.minimized || !tray_) {
        show_main_window();
    }
}

void DesktopApp::show_main_window() {
    window_->show();
}

void DesktopApp::exit_with(int status) {
    exit_status_ = status;
    gtk_main_quit();
}

}  // namespace tovimar::app::shell
