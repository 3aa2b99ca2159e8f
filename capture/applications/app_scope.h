#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace recorder {

// The desktop application a process was started as, by the systemd convention desktop
// environments follow: a scope "app[-<launcher>]-<application id>-<random>.scope" or a service
// "app[-<launcher>]-<application id>[@<random>].service", the names escaped as systemd does.
struct AppScope {
    std::string unit;      // the unit's whole name, the same for every process of one launch
    std::string launcher;  // empty when the launcher is not named
    std::string appID;     // the desktop entry's id, without ".desktop"
    bool operator==(const AppScope&) const = default;
};

// From the text of /proc/<pid>/cgroup (the unified hierarchy's line, or the systemd one).
std::optional<AppScope> appScopeOf(std::string_view cgroup);

}  // namespace recorder
