#include "capture/applications/application_process.h"

#include <gtest/gtest.h>

#include <map>

namespace recorder {
namespace {

constexpr std::uint32_t seller = 1000, root = 0;

// A desktop's process table: a terminal, the desktop's shell, and applications started from
// each, with their helpers.
const std::map<std::int32_t, ProcessFacts> table = {
    {1, {0, root, "systemd"}},
    {900, {1, seller, "systemd"}},
    {950, {900, seller, "gnome-shell"}},
    {960, {900, seller, "gnome-terminal-server"}},
    {961, {960, seller, "bash"}},
    {970, {961, seller, "whatsapp"}},  // started from the terminal, its sound from a shell's child
    {971, {970, seller, "sh"}},
    {972, {971, seller, "paplay"}},
    {980, {950, seller, "firefox-esr"}},  // started by the desktop's shell, no launch scope
    {981, {980, seller, "firefox-esr"}},
    {990, {961, seller, "bash"}},  // a shell in the terminal's shell
    {991, {990, seller, "signal-desktop"}},
    {1000, {950, seller, "sh"}},  // a keyboard shortcut's "sh -c zoom"
    {1001, {1000, seller, "zoom"}},
    {1002, {1001, seller, "zoom"}},
    {1100, {961, seller, "recorder-vantilmore"}},
    {1210, {961, seller, "ctest"}},  // what started the recorder: the session's
    {1200, {1210, seller, "calling-app"}},
    {1300, {1, root, "cron"}},
    {1301, {1300, seller, "softphone"}},
    {1400, {1401, seller, "orphan"}},  // its parent just ended
    {1500, {1, seller, "softphone"}},  // a daemon, and the audio child it respawns
    {1501, {1500, seller, "audio-child"}},
};

TEST(ApplicationProcess, TheApplicationIsTheTopOfItsTreeBelowTheSession) {
    const ProcessLookup lookup = [](std::int32_t pid) -> std::optional<ProcessFacts> {
        auto it = table.find(pid);
        return it == table.end() ? std::nullopt : std::optional(it->second);
    };
    const std::set<std::int32_t> session = {1100, 961, 960, 900, 1, 1210};
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {972, 970},    // through the application's own shell
        {970, 970},
        {981, 980},
        {991, 991},    // a terminal's shells, nested, are the session's
        {1002, 1001},  // the desktop's "sh -c" is the session's
        {1200, 1200},  // what started the recorder is the session's
        {1301, 1301},  // another user's parent
        {1400, 1400},  // a parent gone
        {1501, 1500},
        {9999, 0},     // gone itself
    };
    for (auto [client, application] : cases)
        EXPECT_EQ(applicationProcess(client, seller, session, lookup), application) << client;
    // Another user's process is never walked into, even as the start's parent.
    EXPECT_EQ(applicationProcess(1501, root, session, lookup), 1501);
}

TEST(ApplicationProcess, ASoundClientsNameCountsOnlyWhenItIsNotTheToolsThatPlays) {
    const struct {
        const char* name;
        const char* binary;
        bool generic;
    } cases[] = {
        {"paplay", "paplay", true},  {"pacat", "", true},       {"", "whatsapp", true},
        {"zoom", "zoom", true},      {"ALSA plug-in [zoom]", "zoom", true},
        {"PipeWire ALSA [signal]", "signal", true},
        {"WhatsApp", "paplay", false}, {"Firefox", "firefox-esr", false},
    };
    for (const auto& each : cases)
        EXPECT_EQ(isGenericSoundName(each.name, each.binary), each.generic) << each.name << " / " << each.binary;
}

}  // namespace
}  // namespace recorder
