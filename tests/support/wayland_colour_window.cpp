// A native Wayland window of one colour, for the screen-cast tests: the whole screen, or a window
// of the size given.
// Usage: wayland_colour_window RRGGBB SHOWN_FILE [--size WIDTHxHEIGHT] [--again MS] [--run PROGRAM ARGS...]
// SHOWN_FILE is written once the window is drawn. PROGRAM, run as a child in a process group of
// its own, plays the application's sound, as browsers and Electron apps play it from helpers.
// --again: PROGRAM is started anew MS milliseconds after each end, as softphones respawn theirs.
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

gboolean redraw(gpointer window) {
    gtk_widget_queue_draw(static_cast<GtkWidget*>(window));
    return G_SOURCE_CONTINUE;
}

char** helperProgram;
pid_t helper = -1;
int againMs = -1;

void startHelper();

gboolean startAgain(gpointer) {
    startHelper();
    return G_SOURCE_REMOVE;
}

void startHelper() {
    helper = ::fork();
    if (helper == 0) {
        ::setpgid(0, 0);
        ::execv(helperProgram[0], helperProgram);
        ::_exit(127);
    }
    ::setpgid(helper, helper);
    if (againMs < 0 || helper < 0) return;
    g_child_watch_add(
        helper,
        +[](GPid ended, gint, gpointer) {
            g_spawn_close_pid(ended);
            if (ended == helper) helper = -1;
            g_timeout_add(static_cast<guint>(againMs), startAgain, nullptr);
        },
        nullptr);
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
    int width = 0, height = 0, next = 3;
    if (argc > next + 1 && std::strcmp(argv[next], "--size") == 0) {
        if (std::sscanf(argv[next + 1], "%dx%d", &width, &height) != 2) return 2;
        next += 2;
    }
    if (argc > next + 1 && std::strcmp(argv[next], "--again") == 0) {
        againMs = std::atoi(argv[next + 1]);
        next += 2;
    }
    if (argc > next + 1 && std::strcmp(argv[next], "--run") == 0) {
        helperProgram = argv + next + 1;
        startHelper();
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Visio Wayland Test");
    g_signal_connect(window, "draw", G_CALLBACK(draw), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, quit, nullptr);
    if (width > 0 && height > 0) {
        // No title bar or shadow: the window's picture is its colour alone, at its size.
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        // Drawn anew ten times a second, as a call's video is: a window's stream sends pictures on damage.
        g_timeout_add(100, redraw, window);
    } else {
        gtk_window_fullscreen(GTK_WINDOW(window));
    }
    gtk_widget_show_all(window);
    gtk_main();
    if (helper > 0) {
        ::kill(-helper, SIGTERM);
        ::waitpid(helper, nullptr, 0);
    }
    return 0;
}
