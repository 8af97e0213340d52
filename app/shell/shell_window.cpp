/*
 * Builds and drives the main window. The constructor makes a web context, registers the page
 * scheme with the deployment's content security policy, and creates the web view with the bridge
 * installed. It pins the view to the page's origin through the policy and create handlers, then
 * puts it in a hidden GTK window with size limits and the program icon. load_page then loads the
 * start address, and show makes the window visible. on_delete only ever hides the window, and
 * on_window_state records iconification for is_minimised.
 */
#include "app/shell/shell_window.hpp"

#include "app/deployment/deployment.hpp"
#include "app/shell/page_scheme.hpp"
#include "app/shell/program_icon.hpp"

namespace tovimar::app::shell {
namespace {

// Only our own page may be shown; everything else (a link, a dropped file, a script's
// location change, a new window) is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // A request for a new window is ignored whatever its address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri == nullptr || !is_page_address(uri)) {
            g_message("refused to leave the page for %s", uri ? uri : "(no address)");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;  // WebKit's own decision (our page's addresses, responses)
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // Returning no widget means no new view is made, so requests from the page to open one open
    // nothing.
    return nullptr;
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer view) {
    // Every session the driver starts gets this one view, never a new one.
    return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(product_name).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), view);
}

// With no folder nothing is kept on disk; otherwise storage goes to the folder's data subfolder
// and the cache to its cache subfolder.
WebKitWebContext* make_web_context(const std::optional<std::filesystem::path>& data_folder) {
    if (!data_folder) {
        return webkit_web_context_new_ephemeral();
    }
    const std::string data = (*data_folder / "data").string();
    const std::string cache = (*data_folder / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

}  // namespace

ShellWindow::ShellWindow(ShellWindowOptions options) : options_(std::move(options)) {
    WebKitWebContext* context = make_web_context(options_.web_data_folder);
    register_page_scheme(context, content_security_policy(deployment()));
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                     "is-controlled-by-automation", options_.automation, nullptr));
    // Sinks the floating reference so this object owns the view apart from the window; the
    // destructor drops it last.
    g_object_ref_sink(view_);
    // The view keeps its own reference to the manager, which is why the manager can still be
    // handed to the bridge on the next line.
    g_object_unref(content);
    install_page_bridge(content, view_, options_.bridge);
    if (options_.automation) {
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view_);
    }
    g_object_unref(context);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Developer tools, windows opened by script and access from file addresses are all turned off.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(refuse_new_view), nullptr);
    if (options_.automation) {
        // The driver closes the session's web view when the session ends: the program ends with it.
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             auto* window = static_cast<ShellWindow*>(self);
                             if (window->options_.on_view_close) {
                                 window->options_.on_view_close();
                             }
                         }),
                         this);
    }
    // Nothing is taken from a drag: a dropped file would otherwise be loaded in place of our page.
    gtk_drag_dest_unset(GTK_WIDGET(view_));

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_widget_set_name(GTK_WIDGET(window_), "main");
    gtk_window_set_role(window_, "main");
    gtk_window_set_title(window_, std::string(product_name).c_str());
    gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
    // Only a minimum is hinted: from the 540 x 660 default the user can shrink the window by at
    // most 80 x 100, down to 460 x 560.
    GdkGeometry minimum{};
    minimum.min_width = kWindowMinWidth;
    minimum.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    // Centred where the program may place its window (X11); a Wayland compositor places windows
    // itself, and GTK leaves this unused there.
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    set_program_icon(window_, true);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

ShellWindow::~ShellWindow() {
    // Handlers that carry `this` are disconnected before the window is destroyed, so destruction
    // emits nothing into this half-destroyed object.
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    g_object_unref(view_);
}

void ShellWindow::load_page() {
    webkit_web_view_load_uri(view_, std::string(kPageStart).c_str());
}

void ShellWindow::show() {
    gtk_widget_show(GTK_WIDGET(window_));
    // A minimised window is restored first, then raised and focused.
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

void ShellWindow::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
}

void ShellWindow::minimise() {
    gtk_window_iconify(window_);
}

bool ShellWindow::is_visible() const {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool ShellWindow::is_minimised() const {
    // Taken from the last window-state event rather than asked of GTK, so it is false until the
    // first such event arrives.
    return iconified_;
}

void ShellWindow::set_title(const std::string& text) {
    gtk_window_set_title(window_, text.c_str());
}

void ShellWindow::emit(const std::string& event, const std::string& payload_json) {
    // The event name is JSON-encoded, so quotes in it stay inside a string, while payload_json
    // goes in as it stands. With event "ready" and payload {"n":1}, the script calls
    // window.__tovimarDeliver("ready", {"n":1}), and only if that function exists.
    const std::string script = "window.__tovimarDeliver && window.__tovimarDeliver(" +
                               nlohmann::json(event).dump() + ", " + payload_json + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<ShellWindow*>(self);
    // With no callback, or one that answers false, nothing happens; only true hides the window.
    if (window->options_.on_close_request && window->options_.on_close_request()) {
        window->hide();
    }
    return TRUE;  // the window itself stays; the application decides whether to end
}

gboolean ShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    // Only the iconified bit is kept, so a change to maximised or fullscreen leaves iconified_
    // false. Returning FALSE lets other handlers see the event.
    static_cast<ShellWindow*>(self)->iconified_ =
        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

}  // namespace tovimar::app::shell
