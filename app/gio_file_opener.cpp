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

}  // namespace recorder
