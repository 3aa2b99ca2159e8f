#pragma once

#include <functional>
#include <string>
#include <vector>

#include "controller/recorder_model.h"

namespace recorder {

// The tray menu's content for the model's current state.
struct MenuItem {
    std::string title;  // empty for a separator
    bool enabled = true;
    std::function<void()> action;
};

struct MenuActions {
    std::function<void()> openWindow;
    std::function<void()> stop;
    std::function<void()> start;
    std::function<void()> quit;
    std::function<void()> recordDetected;
};

std::vector<MenuItem> recorderMenu(const RecorderModel& model, const MenuActions& actions);

// The tray icon: a red recording mark while recording, a sound wave otherwise (the bundle's icon names).
std::string trayIconName(const RecorderModel& model);

}  // namespace recorder
