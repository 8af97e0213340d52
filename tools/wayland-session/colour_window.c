/* tovimar-colour-window: a window of known colours that keeps moving, the picture the Wayland
 * casting tests look for in what the receiver decodes.
 *
 * The window (app id "tovimar-colour-window", 480x360 when the compositor leaves it that size) is
 * four blocks over a band:
 *     top left   red    (220, 40, 40)     top right    green  (40, 190, 60)
 *     bottom left blue  (40, 70, 220)     bottom right yellow (230, 210, 40)
 * each 240x150, then a black band 60 high in which a white block 40 wide slides from side to side,
 * one step a frame, so the screen changes at the display's pace. While the file
 * "colour-window.still" exists in the session's folder (TOVIMAR_WAYLAND_DIR), the block stands
 * still and the screen with it, as a desktop where nothing moves. It prints "shown" once it has
 * drawn itself. */
#include <gtk/gtk.h>

enum { band_height = 60, block_width = 40 };

struct colour {
    double red, green, blue;
};
static const struct colour quadrants[4] = {
    {220 / 255.0, 40 / 255.0, 40 / 255.0},
    {40 / 255.0, 190 / 255.0, 60 / 255.0},
    {40 / 255.0, 70 / 255.0, 220 / 255.0},
    {230 / 255.0, 210 / 255.0, 40 / 255.0},
};

static int step;
static gboolean announced;
static gchar* still_file; /* while it exists, nothing moves */

static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer unused) {
    (void)unused;
    int width = gtk_widget_get_allocated_width(widget);
    int height = gtk_widget_get_allocated_height(widget);
    int top = height - band_height;
    for (int i = 0; i < 4; ++i) {
        int column = i % 2, row = i / 2;
        cairo_set_source_rgb(cr, quadrants[i].red, quadrants[i].green, quadrants[i].blue);
        int x0 = column * width / 2, x1 = (column + 1) * width / 2;
        int y0 = row * top / 2, y1 = (row + 1) * top / 2;
        cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, 0, top, width, band_height);
    cairo_fill(cr);
    int travel = width > block_width ? width - block_width : 1;
    int position = step % (2 * travel);
    if (position > travel)
        position = 2 * travel - position;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, position, top + 10, block_width, band_height - 20);
    cairo_fill(cr);
    if (!announced) {
        announced = TRUE;
        g_print("shown\n");
    }
    return TRUE;
}

static gboolean tick(GtkWidget* widget, GdkFrameClock* clock, gpointer unused) {
    (void)clock;
    (void)unused;
    if (still_file != NULL && g_file_test(still_file, G_FILE_TEST_EXISTS))
        return G_SOURCE_CONTINUE;
    step += 4;
    gtk_widget_queue_draw(widget);
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    g_set_prgname("tovimar-colour-window");
    gtk_init(&argc, &argv);
    const char* folder = g_getenv("TOVIMAR_WAYLAND_DIR");
    if (folder != NULL && *folder != '\0')
        still_file = g_build_filename(folder, "colour-window.still", NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Colour window");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    g_signal_connect(area, "draw", G_CALLBACK(draw), NULL);
    gtk_widget_add_tick_callback(area, tick, NULL, NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
