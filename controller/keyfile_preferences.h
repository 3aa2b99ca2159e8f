#pragma once

#include <filesystem>

#include "controller/preferences.h"

namespace recorder {

// Preferences kept in a GLib key file, by default
// $XDG_CONFIG_HOME/recorder-vantilmore/preferences.ini. Each write saves the file.
class KeyFilePreferences final : public Preferences {
public:
    explicit KeyFilePreferences(std::filesystem::path file = defaultFile());
    static std::filesystem::path defaultFile();

    std::optional<std::string> text(const std::string& key) const override;
    std::optional<bool> boolean(const std::string& key) const override;
    void setText(const std::string& key, const std::string& value) override;
    void setBoolean(const std::string& key, bool value) override;

private:
    std::filesystem::path file_;
};

}  // namespace recorder
