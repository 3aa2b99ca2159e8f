/*
 * Reads and writes preferences in a GLib key file, holding nothing in memory but its path. Each
 * read loads the file anew; each write loads it, changes one key and replaces the file, so the
 * other keys and the comments survive. A value that cannot be read comes back as nothing, which
 * lets the caller choose the default.
 */
#include "controller/keyfile_preferences.h"

#include <glib.h>

#include <cstdlib>
#include <memory>

#include "model/atomic_file.h"

namespace recorder {
namespace {

constexpr const char* group = "Recorder";

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

// A missing or unreadable file reads as an empty one.
KeyFile loadKeyFile(const std::filesystem::path& file) {
    KeyFile keys(g_key_file_new(), &g_key_file_free);
    // No error is asked for, since a failed load leaves the new key file empty and usable.
    g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    return keys;
}

void saveKeyFile(const std::filesystem::path& file, GKeyFile* keys) {
    gsize length = 0;
    gchar* data = g_key_file_to_data(keys, &length, nullptr);
    // The buffer belongs to GLib's allocator, so it is copied and released with g_free.
    std::string content(data, length);
    g_free(data);
    try {
        // The folder must exist before the file can be written in it; on a first launch it may
        // not.
        createPrivateDirectories(file.parent_path());
        writeAtomically(file, content, 0600);
    } catch (const std::exception&) {
        // A preference that cannot be kept only costs the user a choice at next launch.
    }
}

}  // namespace

std::filesystem::path KeyFilePreferences::defaultFile() {
    std::filesystem::path config;
    // An unset, empty or relative value falls through to ~/.config, as the XDG specification asks
    // for relative paths to be ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config = xdg;
    else
        config = std::filesystem::path(g_get_home_dir()) / ".config";
    return config / "recorder-vantilmore" / "preferences.ini";
}

KeyFilePreferences::KeyFilePreferences(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::string> KeyFilePreferences::text(const std::string& key) const {
    auto keys = loadKeyFile(file_);
    gchar* value = g_key_file_get_string(keys.get(), group, key.c_str(), nullptr);
    // A missing file, group or key all arrive here as null.
    if (!value) return std::nullopt;
    std::string result(value);
    g_free(value);
    return result;
}

std::optional<bool> KeyFilePreferences::boolean(const std::string& key) const {
    auto keys = loadKeyFile(file_);
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(keys.get(), group, key.c_str(), &error);
    // GLib returns FALSE both for a stored false and for a failure, so only the error tells them
    // apart.
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    return value != FALSE;
}

void KeyFilePreferences::setText(const std::string& key, const std::string& value) {
    auto keys = loadKeyFile(file_);
    g_key_file_set_string(keys.get(), group, key.c_str(), value.c_str());
    saveKeyFile(file_, keys.get());
}

void KeyFilePreferences::setBoolean(const std::string& key, bool value) {
    auto keys = loadKeyFile(file_);
    g_key_file_set_boolean(keys.get(), group, key.c_str(), value);
    saveKeyFile(file_, keys.get());
}

}  // namespace recorder
