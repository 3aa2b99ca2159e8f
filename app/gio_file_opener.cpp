#include "app/gio_file_opener.h"

#include <gio/gio.h>

namespace recorder {

void GioFileOpener::open(const std::filesystem::path& file) {
    GFile* location = g_file_new_for_path(file.c_str());
    gchar* uri = g_file_get_uri(location);
    // The outcome is not reported: a file without an application simply does not open.
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
    g_free(uri);
    g_object_unref(location);
}

void GioFileOpener::run(const std::filesystem::path& program) {
    const std::string folder = program.parent_path().string();
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib detaches the child: no zombie, and it outlives us.
    // The outcome is not reported either: the script says in its own words where its log is.
    g_spawn_async(folder.c_str(), argv, nullptr,
                  GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
                  nullptr, nullptr, nullptr, nullptr);
}

}  // namespace recorder
