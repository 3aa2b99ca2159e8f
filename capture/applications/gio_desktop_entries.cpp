/*
 * Looks up installed desktop entries through GIO, either directly by id or by searching them all
 * for one that runs a given program. Both ways pass over entries without a name, copy what they
 * need and release the GIO objects before returning.
 */
#include "capture/applications/gio_desktop_entries.h"

#include <gio/gdesktopappinfo.h>

#include "capture/applications/application_process.h"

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

std::optional<DesktopEntry> desktopEntryForProgram(const std::string& program) {
    if (program.empty() || isShellProgram(program)) return std::nullopt;
    std::optional<DesktopEntry> found;
    GList* all = g_app_info_get_all();
    for (GList* each = all; each; each = each->next) {
        auto* info = G_APP_INFO(each->data);
        const char* executable = g_app_info_get_executable(info);
        const char* name = g_app_info_get_name(info);
        if (!executable || !name || !*name) continue;
        // The command may be a full path: "/usr/bin/foo" has to match the program "foo". The
        // returned string is ours to free.
        gchar* file = g_path_get_basename(executable);
        const bool runs = program == file;
        g_free(file);
        if (!runs) continue;
        const bool shown = g_app_info_should_show(info) != FALSE;
        // A hidden entry is held only until a shown one turns up; among equals the first wins.
        if (!found || (shown && !found->shown)) found = DesktopEntry{name, shown};
        if (shown) break;
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

}  // namespace recorder
