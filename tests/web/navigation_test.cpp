/*
 * Runs a table of requests through allowsNavigation and expects just the exact page address, in
 * the main frame of the existing window, to pass.
 */
#include <gtest/gtest.h>

#include "web/navigation.h"
#include "web/page.h"

namespace recorder::RecorderWebView {
namespace {

TEST(NavigationPolicy, AllowsOnlyThePageInTheMainFrame) {
    struct Case {
        NavigationAction action;
        bool allowed;
    };
    // The wrong addresses keep both flags true, so a refusal there comes from the address alone.
    const Case cases[] = {
        {{true, true, "recorder-ui://local/index.html"}, true},
        {{false, false, "recorder-ui://local/index.html"}, false},  // a new window
        {{true, false, "recorder-ui://local/index.html"}, false},   // an embedded frame
        {{true, true, "recorder-ui://local/index.html?x=1"}, false},
        {{true, true, "recorder-ui://local/index.html#top"}, false},
        {{true, true, "recorder-ui://local/main.js"}, false},
        {{true, true, "recorder-ui://local/ui/index.html"}, false},
        {{true, true, "recorder-ui://other/index.html"}, false},
        {{true, true, "https://example.org/"}, false},
        {{true, true, "about:blank"}, false},
        {{true, true, ""}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowsNavigation(c.action), c.allowed) << c.action.url;
    // Pins the constant to the address that the table spells out by hand.
    EXPECT_EQ(entry, "recorder-ui://local/index.html");
}

}  // namespace
}  // namespace recorder::RecorderWebView
