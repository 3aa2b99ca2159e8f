/*
 * Reads the release version and update settings from a GLib key file; a failed load leaves the
 * result at its defaults instead of raising an error.
 */
#include "update/bundle_information.h"

#include <glib.h>

namespace recorder {
namespace {

constexpr const char* group = "Recorder Vantilmore";

std::optional<std::string> value(GKeyFile* file, const char* key) {
    gchar* text = g_key_file_get_string(file, group, key, nullptr);
    // A missing key, a missing group and a text that cannot be read all give null, which becomes
    // nullopt.
    if (!text) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

}  // namespace

BundleInformation readBundleInformation(const std::filesystem::path& path) {
    BundleInformation information;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        information.version = value(file, "Version").value_or("");
        information.updateFeed = value(file, "UpdateFeed");
        information.updateKey = value(file, "UpdateKey");
    }
    g_key_file_free(file);
    return information;
}

std::filesystem::path informationFile(const std::filesystem::path& bundleRoot) {
    return bundleRoot / "share" / "recorder-vantilmore" / "information.ini";
}

}  // namespace recorder
