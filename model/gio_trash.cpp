/*
 * Moves a path to the user's trash through GIO and turns a refusal into a PlatformError.
 */
#include <gio/gio.h>

#include "model/errors.h"
#include "model/trash.h"

namespace recorder {

void moveToTrash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    gboolean moved = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (!moved) {
        // The exception copies the message before g_clear_error frees it.
        PlatformError failure(error ? error->message : "Impossible de mettre à la corbeille.");
        g_clear_error(&error);
        throw failure;
    }
}

}  // namespace recorder
