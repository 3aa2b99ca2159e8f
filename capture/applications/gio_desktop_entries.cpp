#include "capture/applications/gio_desktop_entries.h"

#include <gio/gdesktopappinfo.h>

namespace recorder {

std::optional<DesktopEntry> desktopEntry(std::string id) {
    if (id.empty()) return std::nullopt;
    if (!id.ends_with(".desktop")) id += ".desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return std::nullopt;
    std::optional<DesktopEntry> entry;
    if (const char* name = g_app_info_get_name(G_APP_INFO(info)); name && *name)
        entry = DesktopEntry{name, g_app_info_should_show(G_APP_INFO(info)) != FALSE};
    g_object_unref(info);
    return entry;
}

}  // namespace recorder
