// A native Wayland window filling the screen with one colour, for the screen-cast tests.
// Usage: wayland_colour_window RRGGBB SHOWN_FILE: SHOWN_FILE is written once the window is drawn.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

double red, green, blue;
const char* shownFile;

gboolean draw(GtkWidget*, cairo_t* cairo, gpointer) {
    cairo_set_source_rgb(cairo, red, green, blue);
    cairo_paint(cairo);
    if (shownFile) {
        if (FILE* shown = std::fopen(shownFile, "w")) std::fclose(shown);
        shownFile = nullptr;
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const unsigned long colour = std::strtoul(argv[1], nullptr, 16);
    red = double((colour >> 16) & 0xff) / 255;
    green = double((colour >> 8) & 0xff) / 255;
    blue = double(colour & 0xff) / 255;
    shownFile = argv[2];
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Visio Wayland Test");
    g_signal_connect(window, "draw", G_CALLBACK(draw), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
