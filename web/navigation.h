#pragma once

#include <string>

namespace recorder::RecorderWebView {

// What the web view is about to load, as far as the policy needs to know.
struct NavigationAction {
    bool hasTargetFrame = false;  // false for a navigation that would open a new window
    bool targetIsMainFrame = false;
    std::string url;
};

// The view loads and reloads the page and nothing else: no new windows, no frames, no other address.
bool allowsNavigation(const NavigationAction& action);

}  // namespace recorder::RecorderWebView
