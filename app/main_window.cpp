/*
 * Builds a GTK window around a web view and keeps three lifetimes in step: the widget, which GTK
 * may destroy first, and the bridge and host, which the object owns. A close request from the view
 * destroys the window; the destroy handler then clears window_ and calls onClosed_. The destructor
 * takes the same parts down without making that call.
 */
#include "app/main_window.h"

#include <webkit2/webkit2.h>

namespace recorder {

MainWindow::MainWindow(GtkApplication* application, std::shared_ptr<RecorderModel> model,
                       std::shared_ptr<RecorderUpdates> updates, RecorderWebView::Bridge::Services services,
                       RecorderWebView::WebKitHost::Options options, std::function<void()> onClosed)
    : window_(gtk_application_window_new(application)),
      bridge_(std::make_unique<RecorderWebView::Bridge>(std::move(model), std::move(updates), std::move(services))),
      host_(std::make_unique<RecorderWebView::WebKitHost>(std::move(options), *bridge_)),
      onClosed_(std::move(onClosed)) {
    // The host is built with a reference to the bridge, so the bridge can get its view only once
    // both exist.
    bridge_->setView(host_.get());
    gtk_window_set_title(GTK_WINDOW(window_), "Recorder Vantilmore");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1080, 720);
    GdkGeometry minimum{};
    minimum.min_width = 760;
    minimum.min_height = 530;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), host_->widget());
    // A request to close the view (an automation session ending, say) closes the window.
    g_signal_connect(host_->view(), "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* self = static_cast<MainWindow*>(data);
                         if (self->window_) gtk_widget_destroy(self->window_);
                     }),
                     this);
    // Closing the window ends only the window: the application keeps running in the tray.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<MainWindow*>(data);
                         // Cleared before the callback, so that a later destructor leaves the dead
                         // widget alone.
                         self->window_ = nullptr;
                         if (self->onClosed_) self->onClosed_();
                     }),
                     this);
    // Loading comes last, when the bridge has its view and both handlers are connected.
    host_->load();
}

MainWindow::~MainWindow() {
    // The view goes before the bridge that serves it.
    bridge_->setView(nullptr);
    g_signal_handlers_disconnect_by_data(host_->view(), this);
    if (window_) {
        // Disconnected first, so that destroying the widget here does not run onClosed_.
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
    host_.reset();
}

void MainWindow::present() {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

}  // namespace recorder
