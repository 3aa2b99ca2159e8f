// Startup load of a long history against simply reading the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "model/atomic_file.h"
#include "model/call_store.h"
#include "model/records_json.h"
#include "bench/analysed_call.h"

namespace {

using namespace recorder;
using bench::analysedCall;

// One history of 10,000 analysed calls, written once per process.
const CallStore& history() {
    static const CallStore store = [] {
        auto root = std::filesystem::temp_directory_path() / "recorder-bench-history";
        CallStore store(root);
        if (store.load().size() != 10000) {
            std::filesystem::remove_all(root);
            store = CallStore(root);
            for (int n = 0; n < 10000; ++n) store.save(analysedCall(n));
        }
        return store;
    }();
    return store;
}

void LoadHistory(benchmark::State& state) {
    const auto& store = history();
    for (auto _ : state) {
        auto calls = store.load();
        benchmark::DoNotOptimize(calls.data());
        state.counters["calls"] = static_cast<double>(calls.size());
    }
}

void ReadCallFiles(benchmark::State& state) {
    const auto& store = history();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& entry : std::filesystem::directory_iterator(store.root())) {
            if (!Uuid::parse(entry.path().filename().string())) continue;
            bytes += readFile(entry.path() / "appel.json").size();
        }
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

}  // namespace

// Wall time, and the CPU time of every thread of the process: on a machine others load, the CPU time
// still compares the two.
BENCHMARK(ReadCallFiles)->Unit(benchmark::kMillisecond)->MinTime(2)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(LoadHistory)->Unit(benchmark::kMillisecond)->MinTime(2)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_MAIN();
