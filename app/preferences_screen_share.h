#pragma once

#include "capture/screen/portal_screen.h"
#include "controller/preferences.h"

namespace recorder {

// The desktop's restore token of the screen-sharing choice, kept in the preferences.
class PreferencesScreenShare final : public ScreenShareMemory {
public:
    explicit PreferencesScreenShare(Preferences& preferences) : preferences_(preferences) {}
    std::optional<std::string> restoreToken() const override { return preferences_.text(key); }
    void keepRestoreToken(const std::string& token) override { preferences_.setText(key, token); }

private:
    static constexpr const char* key = "screenCastRestoreToken";
    Preferences& preferences_;
};

}  // namespace recorder
