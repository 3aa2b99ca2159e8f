#pragma once

// Every platform service of the controller, faked: a loop whose clock the caller moves and
// a capture whose buffers the caller delivers. Shared by the controller tests, the page
// command fuzzer and the benchmarks that need a controller without a desktop.

#include <filesystem>
#include <memory>

#include "async/manual_loop.h"
#include "controller/recorder_model.h"
#include "tests/support/fakes.h"
#include "tests/support/scripted_source.h"

namespace recorder::testing {

struct FakePlatform {
    ManualLoop loop;
    FakePreferences preferences;
    FakeApplications applications;
    FakeMicrophones microphones;
    ScriptedSource capture;
    FakePermissions permissions;
    FakeOpener opener;
    FakeSavePanel savePanel;

    RecorderModel::Services services(const std::filesystem::path& bundle, const std::filesystem::path& storeRoot) {
        return {.loop = loop,
                .preferences = preferences,
                .applications = applications,
                .microphones = microphones,
                .capture = capture,
                .permissions = permissions,
                .opener = opener,
                .savePanel = savePanel,
                .bundle = {bundle},
                .storeRoot = storeRoot,
                .serverLimits = {}};
    }

    // Ends a controller as the application does: an analysis still running on its own thread
    // answers through the loop, so it lands first; then the controller's end cancels its waits
    // (a recording's time limit), which wind up on the loop. Left unrun, they never free.
    void end(std::shared_ptr<RecorderModel>& model) {
        loop.runUntil([&] { return model->analyzing().empty(); });
        model.reset();
        loop.runPending();
    }
};

}  // namespace recorder::testing
