/*
 * Decodes each embedded icon image and gives the decoded ones to GTK. An image that fails to
 * decode is skipped, and with none decoded the window's icon is left unchanged.
 */
#include "app/shell/program_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/shell/embedded_file.hpp"

namespace tovimar::app::shell {

void set_program_icon(GtkWindow* window, bool as_default) {
    GList* pictures = nullptr;
    for (const EmbeddedFile& file : icon_files()) {
        GInputStream* stream = g_memory_input_stream_new_from_data(
            file.bytes, static_cast<gssize>(file.size), nullptr);
        if (GdkPixbuf* picture = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) {
            pictures = g_list_append(pictures, picture);
        }
        g_object_unref(stream);
    }
    if (pictures == nullptr) {
        return;
    }
    gtk_window_set_icon_list(window, pictures);
    if (as_default) {
        gtk_window_set_default_icon_list(pictures);
    }
    // GTK keeps references of its own, so this list and its pixbufs are released here.
    g_list_free_full(pictures, g_object_unref);
}

}  // namespace tovimar::app::shell
