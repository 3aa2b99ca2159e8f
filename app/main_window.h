#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "web/bridge.h"
#include "web/webkit_host.h"

namespace recorder {

// The main window: the page in a web view, linked to the controller by a bridge.
// Each opening builds a new view and a new bridge around the same model.
class MainWindow {
public:
    MainWindow(GtkApplication* application, std::shared_ptr<RecorderModel> model,
               std::shared_ptr<RecorderUpdates> updates, RecorderWebView::Bridge::Services services,
               RecorderWebView::WebKitHost::Options options, std::function<void()> onClosed);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    void present();
    GtkWindow* window() const { return GTK_WINDOW(window_); }

private:
    GtkWidget* window_;
    std::unique_ptr<RecorderWebView::Bridge> bridge_;
    std::unique_ptr<RecorderWebView::WebKitHost> host_;
    std::function<void()> onClosed_;
};

}  // namespace recorder
