// The page's command messages, one per line, through the bridge into a controller on fake inputs.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.h"
#include "model/atomic_file.h"
#include "model/records_json.h"
#include "tests/support/fake_platform.h"
#include "web/bridge.h"

using namespace recorder;

namespace {

constexpr const char* knownCall = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";

struct Page final : RecorderWebView::PageView {
    bool showsPage() const override { return true; }
    void receive(std::string_view state) override {
        // Whatever the commands did, the state the page gets is JSON.
        if (!nlohmann::json::accept(state)) fuzzing::broken("state is not JSON");
    }
};

// One application for the whole run, as in the real process.
struct World : testing::FakePlatform {
    std::filesystem::path home;
    std::shared_ptr<RecorderModel> model;
    std::unique_ptr<RecorderWebView::Bridge> bridge;
    Page page;

    World() {
        home = std::filesystem::temp_directory_path() / ("page-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home / "history" / knownCall);
        // The trash and the settings stay in this run's directory; a server other than the
        // loopback one is only ever reached through a proxy that refuses every connection.
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::setenv(proxy, "http://127.0.0.1:9", 1);
        Call call = Call::create("WhatsApp");
        call.id = *Uuid::parse(knownCall);
        call.phase = Call::Phase::saved;
        writeAtomically(home / "history" / knownCall / "appel.json", encode(call), 0600);
        applications.running = {testing::FakeApplications::app(42, "WhatsApp")};
        microphones.inputs = {{"m", "Micro"}};
        model = std::make_shared<RecorderModel>(services(home / "bundle", home / "history"));
        bridge = std::make_unique<RecorderWebView::Bridge>(
            model, nullptr, RecorderWebView::Bridge::Services{loop, opener, {home / "bundle"}, {}});
        bridge->setView(&page);
        bridge->pageMessage(R"({"action":"ready"})");
    }

    // The run may end mid-recording.
    ~World() {
        bridge.reset();
        end(model);
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    auto input = fuzzing::text(data, size);
    while (!input.empty()) {
        auto line = input.substr(0, input.find('\n'));
        input.remove_prefix(std::min(input.size(), line.size() + 1));
        world.bridge->pageMessage(line);
        world.loop.runPending();

        // A recording has its time limit armed, and nothing else waits on the clock.
        const bool recording = world.model->phase() == RecorderModel::CapturePhase::recording;
        if (world.loop.pendingTimers() != (recording ? 1u : 0u)) fuzzing::broken("time limit not armed once per recording");

        // A contact the page renames a call to comes back in the page's state as the model keeps it.
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_object() && message.value("action", nlohmann::json()) == "rename") {
            // The history grows as the run starts recordings: one pass over each side, not one per pair.
            auto state = nlohmann::json::parse(world.bridge->state());
            std::unordered_map<std::string, const nlohmann::json*> shownContacts;
            for (const auto& shown : state["calls"]) shownContacts[shown["id"].get<std::string>()] = &shown["contact"];
            for (const auto& call : world.model->calls()) {
                auto shown = shownContacts.find(call.id.text());
                if (shown != shownContacts.end() && *shown->second != call.contact)
                    fuzzing::broken("renamed contact differs in the state");
            }
        }
    }
    return 0;
}
