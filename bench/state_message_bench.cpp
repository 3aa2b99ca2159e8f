// One state message for a history of 1,000 analysed calls of 200 segments, as
// sent five times a second while recording, against serialising the same data
// from scratch with the JSON library.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "bench/analysed_call.h"
#include "controller/recorder_model.h"
#include "model/records_json.h"
#include "tests/support/fake_platform.h"
#include "web/state_message.h"

namespace {

using namespace recorder;
using bench::analysedCall;

// Saves the 1,000 calls to disk before the model is created over the same root, then brings the
// model into a running recording, the state both benchmarks measure.
struct Fixture : testing::FakePlatform {
    std::filesystem::path root = std::filesystem::temp_directory_path() / "recorder-bench-state";
    std::unique_ptr<RecorderModel> model;

    Fixture() {
        // Calls left behind by a run that ended early would add to the 1,000.
        std::filesystem::remove_all(root);
        CallStore store(root);
        for (int n = 0; n < 1000; ++n) store.save(analysedCall(n));
        model = std::make_unique<RecorderModel>(services(root, root));
        // A call of its own being recorded, as when the level meters move.
        applications.running = {testing::FakeApplications::app(7, "WhatsApp")};
        capture.addApplication(7, "WhatsApp");
        model->refreshInputs();
        spawn(loop, model->start());
        // start() was spawned as a task on the loop, so the loop is kept turning until the phase
        // reads recording.
        loop.runUntil([&] { return model->phase() == RecorderModel::CapturePhase::recording; });
    }
    ~Fixture() { std::filesystem::remove_all(root); }
};

// Built on first use and shared by both benchmarks, so the calls are saved once per process; the
// directory goes when the process exits.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void StateMessageWhileRecording(benchmark::State& state) {
    auto& f = fixture();
    RecorderWebView::StateMessage message;
    // A first build ahead of the timed loop keeps the cost of an empty message object out of the
    // figures.
    message.build(*f.model, {});
    if (f.model->phase() != RecorderModel::CapturePhase::recording) state.SkipWithError("not recording");
    std::size_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        f.model->setNotice(std::to_string(++n));  // only the small fields change between messages
        const auto& text = message.build(*f.model, {});
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    // Decimal megabytes of the last text: 2,500,000 bytes show as 2.5.
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// Builds the whole JSON tree anew in each iteration, with nothing carried over from the one
// before.
void PlainSerialisation(benchmark::State& state) {
    auto& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        nlohmann::json calls = nlohmann::json::array();
        for (const auto& call : f.model->calls()) {
            auto entry = toJson(call, DateForm::iso8601);
            // These two flags are constants here, while the three below ask the model about each
            // call's files, so those lookups count in the time.
            entry["active"] = false;
            entry["runningAnalysis"] = false;
            entry["closer"] = f.model->file(call, Side::closer).has_value();
            entry["client"] = f.model->file(call, Side::client).has_value();
            entry["video"] = f.model->file(call, std::nullopt).has_value();
            calls.push_back(std::move(entry));
        }
        nlohmann::json message = {{"calls", std::move(calls)}, {"notice", f.model->notice()}};
        auto text = message.dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

}  // namespace

BENCHMARK(StateMessageWhileRecording)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(PlainSerialisation)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
