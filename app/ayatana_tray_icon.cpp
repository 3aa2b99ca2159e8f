#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/tray_icon.h"

// Without a StatusNotifierItem host the library falls back to a GtkStatusIcon, which only X11
// can show: elsewhere it only draws GTK's criticals at each icon change. There, no tray icon.
struct RecorderIndicator {
    AppIndicator parent;
};
struct RecorderIndicatorClass {
    AppIndicatorClass parent;
};
G_DEFINE_TYPE(RecorderIndicator, recorder_indicator, APP_INDICATOR_TYPE)

namespace {

GtkStatusIcon* fallbackOnX11(AppIndicator* indicator) {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return nullptr;
    return APP_INDICATOR_CLASS(recorder_indicator_parent_class)->fallback(indicator);
}

void unfallbackOnX11(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (icon) APP_INDICATOR_CLASS(recorder_indicator_parent_class)->unfallback(indicator, icon);
}

}  // namespace

static void recorder_indicator_class_init(RecorderIndicatorClass* type) {
    APP_INDICATOR_CLASS(type)->fallback = fallbackOnX11;
    APP_INDICATOR_CLASS(type)->unfallback = unfallbackOnX11;
}

static void recorder_indicator_init(RecorderIndicator*) {}

namespace recorder {

TrayIcon::TrayIcon(const std::filesystem::path& iconTheme) {
    // The panel looks the icon names up in the bundle's icons too.
    indicator_ = APP_INDICATOR(g_object_new(recorder_indicator_get_type(), "id", "recorder-vantilmore", "category",
                                            "ApplicationStatus", "icon-name", "recorder-vantilmore-idle",
                                            "icon-theme-path", iconTheme.c_str(), nullptr));
    app_indicator_set_title(indicator_, "Recorder Vantilmore");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

TrayIcon::~TrayIcon() { g_object_unref(indicator_); }

void TrayIcon::show(const std::string& iconName, const std::vector<MenuItem>& items) {
    std::vector<std::pair<std::string, bool>> entries;
    for (const auto& item : items) entries.emplace_back(item.title, item.enabled);
    if (iconName == shownIcon_ && entries == shownEntries_) return;
    shownIcon_ = iconName;
    shownEntries_ = std::move(entries);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* entry = item.title.empty() ? gtk_separator_menu_item_new()
                                              : gtk_menu_item_new_with_label(item.title.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        // Each entry owns a copy of its action: a rebuilt menu never calls into a freed one.
        if (item.action)
            g_signal_connect_data(
                entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto action = *static_cast<std::function<void()>*>(data);
                    action();
                }),
                new std::function<void()>(item.action),
                +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_icon_full(indicator_, iconName.c_str(), "Recorder Vantilmore");
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
}

}  // namespace recorder
