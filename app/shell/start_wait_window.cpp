/*
 * Shows the GTK side of a waiting start. run_showing_wait runs the caller's step on a worker
 * thread while the calling thread runs a GMainLoop; the worker reaches that loop only through
 * g_idle_add callbacks. on_notice records the latest wait and either arms a delayed show_window
 * or, if a window is already up, rebuilds it at once. on_step_done cancels the timer, destroys any
 * window and quits the loop. show_start_failure builds a modal error dialog from
 * start_failure_text and blocks until it is closed.
 */
#include "app/shell/start_wait_window.hpp"

#include <gtk/gtk.h>

#include <string>
#include <thread>

#include "app/shell/program_icon.hpp"

namespace tovimar::app::shell {
namespace {

GtkWidget* wait_window(const StartWaitText& text) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), text.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    // Height -1 lets the height follow the wrapped labels at the fixed width of 380.
    gtk_window_set_default_size(GTK_WINDOW(window), 380, -1);
    gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
    set_program_icon(GTK_WINDOW(window));
    // Closing it only hides it: the start goes on either way.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(row), 24);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, 32, 32);
    gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_pack_start(GTK_BOX(row), spinner, FALSE, FALSE, 0);

    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    GtkWidget* message = gtk_label_new(nullptr);
    // Escaping keeps characters such as < or & in a message from breaking the bold markup.
    char* markup = g_markup_printf_escaped("<b>%s</b>", text.message.c_str());
    gtk_label_set_markup(GTK_LABEL(message), markup);
    g_free(markup);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    GtkWidget* detail = gtk_label_new(text.detail.c_str());
    gtk_label_set_xalign(GTK_LABEL(detail), 0);
    gtk_label_set_line_wrap(GTK_LABEL(detail), TRUE);
    gtk_box_pack_start(GTK_BOX(texts), message, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), detail, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);

    gtk_container_add(GTK_CONTAINER(window), row);
    return window;
}

// The state of one run_showing_wait, touched on the main thread only.
struct WaitShow {
    TrayLanguage language;
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    // 0 means no timeout is pending, since GLib never hands out 0 as a source id.
    guint show_timer = 0;
    StartWait wait = StartWait::update;
};

// One Notice is allocated per notice on the worker thread and deleted by on_notice on the loop
// thread.
struct Notice {
    WaitShow* show;
    StartWait wait;
};

// Called by the timeout and directly by on_notice. It clears show_timer first so later notices see
// no pending timer, and replaces any window with one for the current wait. G_SOURCE_REMOVE makes
// the timeout fire only once.
gboolean show_window(gpointer data) {
    auto* show = static_cast<WaitShow*>(data);
    show->show_timer = 0;
    if (show->window != nullptr) {
        gtk_widget_destroy(show->window);
    }
    show->window = wait_window(start_wait_text(show->wait, show->language));
    gtk_widget_show_all(show->window);
    gtk_window_present(GTK_WINDOW(show->window));
    return G_SOURCE_REMOVE;
}

gboolean on_notice(gpointer data) {
    auto* notice = static_cast<Notice*>(data);
    WaitShow* show = notice->show;
    show->wait = notice->wait;
    delete notice;
    if (show->window != nullptr) {
        show_window(show);  // another wait: the window tells of it at once
    } else if (show->show_timer == 0) {
        show->show_timer =
            g_timeout_add(static_cast<guint>(kStartWaitShowAfter.count()), show_window, show);
    }
    return G_SOURCE_REMOVE;
}

gboolean on_step_done(gpointer data) {
    auto* show = static_cast<WaitShow*>(data);
    // Removing the timer is what keeps a wait shorter than kStartWaitShowAfter from ever showing a
    // window, and keeps it from firing on a WaitShow that has gone.
    if (show->show_timer != 0) {
        g_source_remove(show->show_timer);
        show->show_timer = 0;
    }
    if (show->window != nullptr) {
        gtk_widget_destroy(show->window);
        show->window = nullptr;
    }
    g_main_loop_quit(show->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

void run_showing_wait(TrayLanguage language,
                      const std::function<void(const StartWaitNotice& notice)>& step) {
    // show lives on this stack and the callbacks point at it, so the loop must have quit and the
    // worker must be joined before this returns.
    WaitShow show{language};
    show.loop = g_main_loop_new(nullptr, FALSE);
    // The step's messages reach this thread's loop in the order they were sent: every notice
    // comes before the end.
    std::thread worker([&] {
        step([&](StartWait wait) { g_idle_add(on_notice, new Notice{&show, wait}); });
        g_idle_add(on_step_done, &show);
    });
    g_main_loop_run(show.loop);
    // on_step_done runs only after the worker has queued it, so this join waits just for the
    // thread's last return.
    worker.join();
    g_main_loop_unref(show.loop);
    // Lets the window server take the window away before the program goes on.
    while (g_main_context_pending(nullptr) && g_main_context_iteration(nullptr, FALSE)) {
    }
}

void show_start_failure(std::string_view reason, TrayLanguage language) {
    const StartFailureText text = start_failure_text(reason, language);
    // The "%s" format keeps a % in the message from being read as a directive.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_NONE, "%s", text.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.reason.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), text.button.c_str(), GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    set_program_icon(GTK_WINDOW(dialog));
    // gtk_dialog_run runs a nested loop until the button is pressed or the dialog is closed.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // The same drain as in run_showing_wait lets the destroyed dialog leave the screen before the
    // caller goes on.
    while (g_main_context_pending(nullptr) && g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace tovimar::app::shell
