#include "capture/applications/client_process.h"

#include <gtest/gtest.h>

namespace recorder {

TEST(ClientProcess, ASandboxedClientIsFoundOnlyWhenOneNestedProcessFits) {
    // Two sandboxes, each with its own 1 and 2, and a third whose 2 runs something else.
    const std::vector<NestedProcess> nested = {
        {5100, 1, "bwrap"}, {5102, 2, "Discord"},
        {6200, 1, "bwrap"}, {6203, 2, "zoom"},
        {7300, 1, "bwrap"}, {7301, 2, "zoom"},
        {8400, 3, "slack"},
    };
    struct Case {
        AnnouncedProcess announced;
        std::int32_t host;
    };
    const Case cases[] = {
        {{2, "Discord"}, 5102},
        {{3, "slack"}, 8400},
        {{2, "zoom"}, 0},     // two sandboxes' 2 run it: no guess
        {{2, ""}, 0},         // no program named: every sandbox's 2 fits
        {{3, ""}, 8400},      // ...unless only one has that id
        {{4, "Discord"}, 0},  // no such id inside
        {{2, "Slack"}, 0},    // the id is there, not the program
        {{0, "Discord"}, 0},
    };
    for (const auto& [announced, host] : cases)
        EXPECT_EQ(sandboxedHostProcess(announced, nested), host) << announced.pid << " " << announced.binary;
    EXPECT_EQ(sandboxedHostProcess({2, "Discord"}, {}), 0);
}

TEST(ClientProcess, TheAnnouncedIdIsBelievedWhenItsProcessRunsTheProgramNamed) {
    EXPECT_TRUE(runsAnnouncedProgram("pacat", {42, "pacat"}));
    EXPECT_TRUE(runsAnnouncedProgram("pacat", {42, ""}));
    EXPECT_FALSE(runsAnnouncedProgram("systemd", {1, "pacat"}));
    EXPECT_FALSE(runsAnnouncedProgram("", {42, ""})) << "a process gone or hidden";
}

}  // namespace recorder
