/*
 * Lets a main-frame load through only for the exact entry address; an added query is refused.
 */
#include "web/navigation.h"

#include "web/page.h"

namespace recorder::RecorderWebView {

bool allowsNavigation(const NavigationAction& action) {
    return action.hasTargetFrame && action.targetIsMainFrame && action.url == entry;
}

}  // namespace recorder::RecorderWebView
