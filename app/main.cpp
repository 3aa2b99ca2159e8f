#include <gtk/gtk.h>

#include <clocale>
#include <memory>

#include "app/gio_file_opener.h"
#include "app/gtk_save_panel.h"
#include "async/glib_main_loop.h"
#include "capture/pulse_microphones.h"
#include "capture/pulse_source.h"
#include "capture/x11_desktop.h"
#include "capture/x11_permissions.h"
#include "controller/keyfile_preferences.h"
#include "controller/recorder_model.h"

namespace {

using namespace recorder;

// Everything that lives as long as the process.
struct Application {
    GlibMainLoop loop;
    KeyFilePreferences preferences;
    X11Desktop desktop;
    PulseMicrophones microphones;
    PulseSource capture{loop};
    X11Permissions permissions;
    GioFileOpener opener;
    GtkSavePanel savePanel{loop};
    std::unique_ptr<RecorderModel> model;
    GtkWidget* window = nullptr;
};

void showWindow(GtkApplication* gtk, Application& app) {
    if (!app.window) {
        app.window = gtk_application_window_new(gtk);
        gtk_window_set_title(GTK_WINDOW(app.window), "Recorder Vantilmore");
        gtk_window_set_default_size(GTK_WINDOW(app.window), 1080, 720);
        gtk_widget_set_size_request(app.window, 760, 530);
        gtk_window_set_position(GTK_WINDOW(app.window), GTK_WIN_POS_CENTER);
        g_signal_connect(app.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<Application*>(data)->window = nullptr;
                         }),
                         &app);
    }
    gtk_widget_show_all(app.window);
    gtk_window_present(GTK_WINDOW(app.window));
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    Application app;
    GtkApplication* gtk = gtk_application_new("fr.vantilmore.Recorder", G_APPLICATION_HANDLES_OPEN);

    g_signal_connect(gtk, "startup", G_CALLBACK(+[](GtkApplication*, gpointer data) {
                         auto& app = *static_cast<Application*>(data);
                         app.model = std::make_unique<RecorderModel>(RecorderModel::Services{
                             .loop = app.loop,
                             .preferences = app.preferences,
                             .applications = app.desktop,
                             .microphones = app.microphones,
                             .capture = app.capture,
                             .permissions = app.permissions,
                             .opener = app.opener,
                             .savePanel = app.savePanel,
                             .bundle = Bundle::current(),
                             .storeRoot = std::nullopt,
                             .serverLimits = {}});
                     }),
                     &app);
    g_signal_connect(gtk, "activate", G_CALLBACK(+[](GtkApplication* gtk, gpointer data) {
                         showWindow(gtk, *static_cast<Application*>(data));
                     }),
                     &app);
    g_signal_connect(gtk, "open", G_CALLBACK(+[](GtkApplication* gtk, GFile**, int, const char*, gpointer data) {
                         showWindow(gtk, *static_cast<Application*>(data));
                     }),
                     &app);

    int status = g_application_run(G_APPLICATION(gtk), argc, argv);
    g_object_unref(gtk);
    return status;
}
