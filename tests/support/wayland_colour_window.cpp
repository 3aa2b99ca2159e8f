// A native Wayland window filling the screen with one colour, for the screen-cast tests.
// Usage: wayland_colour_window RRGGBB SHOWN_FILE [--run PROGRAM ARGS...]
// SHOWN_FILE is written once the window is drawn. PROGRAM, run as a child in a process group of
// its own, plays the application's sound, as browsers and Electron apps play it from helpers.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

gboolean quit(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const unsigned long colour = std::strtoul(argv[1], nullptr, 16);
    red = double((colour >> 16) & 0xff) / 255;
    green = double((colour >> 8) & 0xff) / 255;
    blue = double(colour & 0xff) / 255;
    shownFile = argv[2];
    pid_t helper = -1;
    if (argc > 4 && std::strcmp(argv[3], "--run") == 0) {
        helper = ::fork();
        if (helper == 0) {
            ::setpgid(0, 0);
            ::execv(argv[4], argv + 4);
            ::_exit(127);
        }
        ::setpgid(helper, helper);
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Visio Wayland Test");
    g_signal_connect(window, "draw", G_CALLBACK(draw), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, quit, nullptr);
    gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_main();
    if (helper > 0) {
        ::kill(-helper, SIGTERM);
        ::waitpid(helper, nullptr, 0);
    }
    return 0;
}
