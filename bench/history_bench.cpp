// Startup load of a long history against simply reading the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "model/atomic_file.h"
#include "model/call_store.h"
#include "model/records_json.h"

namespace {

using namespace recorder;

Call analysedCall(int n) {
    Call call = Call::create("WhatsApp");
    call.startedAt = dateFromReferenceSeconds(700000000.0 + n * 3600);
    call.contact = "Contact " + std::to_string(n);
    call.durationMs = 1800000;
    call.phase = Call::Phase::ready;
    call.offsets = {{"closer", 0}, {"client", 120}};
    Transcript transcript;
    for (int i = 0; i < 200; ++i)
        transcript.segments.push_back({i, i % 2 ? Side::client : Side::closer, i * 9000, i * 9000 + 8000,
                                       "Oui, je comprends bien votre question sur le tarif, laissez-moi vous expliquer "
                                       "ce qui est compris dans l’offre."});
    call.transcript = transcript;
    Insights insights;
    insights.resume = "Le client hésite sur le prix mais a besoin d’une solution avant la fin du trimestre.";
    for (auto* list : {&insights.besoins, &insights.objections, &insights.engagements, &insights.points_forts,
                       &insights.coaching})
        for (int i = 0; i < 3; ++i)
            list->push_back({"Observation détaillée de l’échange", "Conseil concret pour la suite", {i, i + 4, i + 9}});
    insights.prochaine_action = Insights::Note{"Envoyer le devis", "Avant jeudi", {12}};
    call.insights = insights;
    return call;
}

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

BENCHMARK(ReadCallFiles)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(LoadHistory)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
