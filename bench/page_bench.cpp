// The page's redraw time in a real WebKit view for a history of 1,000 analysed calls of 200 segments each.
// States come as the application sends them, unchanged calls as references. Times are taken inside the
// page (performance.now around recorderReceiveWire, layout included), so the transfer of the text into
// the view is not counted; its size is reported beside it.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "async/glib_main_loop.h"
#include "web/webkit_host.h"

namespace {

using namespace recorder;
using namespace std::chrono_literals;
using nlohmann::json;

struct ReadyClient final : RecorderWebView::PageClient {
    bool ready = false;
    void pageMessage(std::string_view body) override { ready = ready || body.find("\"ready\"") != body.npos; }
    void pageLoaded() override {}
};

json note(int i) {
    return {{"observation", "Observation détaillée de l’échange"},
            {"conseil", "Conseil concret pour la suite"},
            {"preuves", {i, i + 4, i + 9}}};
}

json analysedCall(int n) {
    json segments = json::array();
    for (int i = 0; i < 200; ++i)
        segments.push_back({{"id", i}, {"side", i % 2 ? "client" : "closer"}, {"startMs", i * 9000},
                            {"endMs", i * 9000 + 8000},
                            {"text", "Oui, je comprends bien votre question sur le tarif, laissez-moi vous expliquer "
                                     "ce qui est compris dans l’offre."}});
    json notes = {note(0), note(1), note(2)};
    char id[40];
    std::snprintf(id, sizeof id, "6F1C2D3E-0000-4000-8000-%012d", n);
    return {{"id", id},
            {"startedAt", "2025-03-01T14:05:09Z"},
            {"platform", "WhatsApp"},
            {"contact", "Contact " + std::to_string(n)},
            {"durationMs", 1800000},
            {"phase", "ready"},
            {"offsets", {{"closer", 0}, {"client", 120}}},
            {"transcript", {{"segments", segments}, {"missing", json::array()}}},
            {"insights",
             {{"resume", "Le client hésite sur le prix mais a besoin d’une solution avant la fin du trimestre."},
              {"besoins", notes},
              {"objections", notes},
              {"engagements", notes},
              {"prochaine_action", note(12)},
              {"points_forts", notes},
              {"coaching", notes}}},
            {"active", false},
            {"runningAnalysis", false},
            {"closer", true},
            {"client", true},
            {"video", false}};
}

json largeState() {
    json calls = json::array();
    for (int n = 0; n < 1000; ++n) calls.push_back(analysedCall(n));
    return {{"calls", calls},
            {"selected", calls[0]["id"]},
            {"targets", {{{"id", "4242"}, {"name", "WhatsApp"}}}},
            {"microphones", json::array()},
            {"target", "4242"},
            {"microphone", ""},
            {"video", false},
            {"phase", "recording"},
            {"activeSince", "2025-03-01T14:05:09Z"},
            {"levels", {{"closer", 0.5}, {"client", 0.25}}},
            {"endpoint", "http://127.0.0.1:8765"},
            {"notice", ""},
            {"settingsStatus", ""},
            {"analysisBusy", false},
            {"localServer", false},
            {"updatesEnabled", false}};
}

// One page in a window, kept for every benchmark of the run.
class Page {
public:
    Page() : host_({RECORDER_RESOURCES}, client_) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1080, 720);
        gtk_container_add(GTK_CONTAINER(window_), host_.widget());
        gtk_widget_show_all(window_);
    }

    bool reload() {
        client_.ready = false;
        host_.load();
        return loop_.runUntil([&] { return client_.ready; }, 30s);
    }

    // Runs an async function body with the string argument "text"; gives its result as JSON.
    json run(const char* body, const std::string& text = "") {
        struct Outcome {
            bool done = false;
            std::string json = "null";
        } outcome;
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(text.c_str()));
        webkit_web_view_call_async_javascript_function(
            host_.view(), body, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto& outcome = *static_cast<Outcome*>(data);
                if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                            result, nullptr)) {
                    if (char* text = jsc_value_to_json(value, 0)) {
                        outcome.json = text;
                        g_free(text);
                    }
                    g_object_unref(value);
                }
                outcome.done = true;
            },
            &outcome);
        if (!loop_.runUntil([&] { return outcome.done; }, 120s)) std::abort();
        return json::parse(outcome.json);
    }

private:
    GlibMainLoop loop_;
    ReadyClient client_;
    RecorderWebView::WebKitHost host_;
    GtkWidget* window_ = nullptr;
};

Page* page() {
    static std::unique_ptr<Page> instance = gtk_init_check(nullptr, nullptr) ? std::make_unique<Page>() : nullptr;
    return instance.get();
}

const std::string& stateText() {
    static const std::string text = largeState().dump();
    return text;
}

// The state kept parsed in the page, and each call's revision, as the application keeps them.
constexpr const char* keepState = R"(
    window.benchBase = JSON.parse(text);
    window.benchRevisions = window.benchBase.calls.map(() => 1);
    window.round = 0;
)";

// A state as the application sends it: the calls CHANGE marks in `changed` (or every call when FULL)
// in full with a new revision, the others as references. The time is the page's own from the text
// received to the page laid out: parsing, restoring the references and drawing.
constexpr const char* timedRedraw = R"(
    const state = Object.assign({}, window.benchBase);
    state.calls = window.benchBase.calls.slice();
    const changed = new Set();
    CHANGE
    const revisions = window.benchRevisions;
    for (const i of changed) revisions[i] += 1;
    state.revisions = revisions;
    state.calls = state.calls.map((call, i) => FULL || changed.has(i) ? call : {ref: call.id, revision: revisions[i]});
    const wire = JSON.stringify(state);
    const start = performance.now();
    window.recorderReceiveWire(wire);
    void document.body.offsetHeight;
    return [performance.now() - start, wire.length];
)";

std::string withChange(const char* change, bool full = false) {
    std::string script = timedRedraw;
    script.replace(script.find("CHANGE"), 6, change);
    return script.replace(script.find("FULL"), 4, full ? "true" : "false");
}

bool loadPage(Page& p) {
    if (!p.reload()) return false;
    p.run(keepState, stateText());
    p.run(withChange("", true).c_str());
    return true;
}

void measure(benchmark::State& state, bool freshPage, const char* change) {
    Page* p = page();
    if (!p) {
        state.SkipWithError("No X display (DISPLAY): run under scripts/with-services.sh");
        return;
    }
    std::string script = withChange(change, freshPage);
    bool loaded = false;
    double wireBytes = 0;
    for (auto _ : state) {
        if (freshPage || !loaded) {
            if (!p->reload()) {
                state.SkipWithError("the page did not load");
                return;
            }
            p->run(keepState, stateText());
            loaded = true;
            if (!freshPage) p->run(withChange("", true).c_str());
        }
        json times = p->run(script.c_str());
        wireBytes += times[1].get<double>();
        state.SetIterationTime(times[0].get<double>() / 1000.0);
    }
    state.counters["wire_kB"] = benchmark::Counter(wireBytes / 1000, benchmark::Counter::kAvgIterations);
    state.SetLabel("1,000 calls × 200 segments, " + std::to_string(stateText().size() / 1000000) + " MB in full");
}

// The first state a page receives: every row and the selected call's detail are built.
void BM_PageFirstDraw(benchmark::State& state) { measure(state, true, ""); }

// A level reading while recording: the whole state again, nothing to rebuild but the meters.
void BM_PageLevelUpdate(benchmark::State& state) {
    measure(state, false, "state.levels = {closer: (++window.round % 10) / 10, client: 0.25};");
}

// Another call selected: its conversation of 200 segments and its insights are drawn.
void BM_PageSelectCall(benchmark::State& state) {
    measure(state, false, "state.selected = state.calls[++window.round % state.calls.length].id;");
}

// One call renamed: one row and the detail's title change.
void BM_PageRenameCall(benchmark::State& state) {
    measure(state, false,
            "state.calls[500] = Object.assign({}, state.calls[500], {contact: 'Nom ' + (++window.round)});"
            "changed.add(500);");
}

// The selected call's measures and timeline drawn again: every segment of its transcript ends earlier
// or later (as a new analysis of the same words would), so every figure is computed again and every
// mark on the timeline moves; the conversation shows no end times and is left as it is.
void BM_PageSelectedCallMeasures(benchmark::State& state) {
    measure(state, false, R"(
        const shift = (++window.round % 2) * 500;
        const call = state.calls[0];
        const segments = call.transcript.segments.map((segment) => Object.assign({}, segment, {endMs: segment.endMs - shift}));
        state.calls[0] = Object.assign({}, call, {transcript: Object.assign({}, call.transcript, {segments})});
        changed.add(0);
    )");
}

// Keystrokes in the search field, each from the input to the laid out list, the field taking each
// query in turn.
void measureKeystroke(benchmark::State& state, const char* queries) {
    Page* p = page();
    if (!p) {
        state.SkipWithError("No X display (DISPLAY): run under scripts/with-services.sh");
        return;
    }
    if (!loadPage(*p)) {
        state.SkipWithError("the page did not load");
        return;
    }
    // The page folds every call's text at idle times from the field's focus: the time until it is done.
    json indexed = p->run(R"(
        const field = document.getElementById('search');
        const start = performance.now();
        field.focus();
        while (field.hasAttribute('aria-busy')) await new Promise((resolve) => setTimeout(resolve, 10));
        return performance.now() - start;
    )");
    std::string script = R"(
        const queries = QUERIES;
        const field = document.getElementById('search');
        const start = performance.now();
        field.value = queries[++window.round % queries.length];
        field.dispatchEvent(new Event('input'));
        void document.body.offsetHeight;
        return [performance.now() - start, document.getElementById('history-count').textContent];
    )";
    script.replace(script.find("QUERIES"), 7, queries);
    std::string shown;
    for (auto _ : state) {
        json result = p->run(script.c_str());
        state.SetIterationTime(result[0].get<double>() / 1000.0);
        shown = result[1];
    }
    p->run("const field = document.getElementById('search'); field.value = ''; "
           "field.dispatchEvent(new Event('input')); field.blur();");
    state.counters["folded_after_ms"] = indexed.get<double>();
    state.SetLabel("1,000 calls × 200 segments, " + shown + " shown");
}

// Two queries that do not narrow each other, every call matching: each shown passage is written again.
void BM_PageSearchKeystrokeAllMatch(benchmark::State& state) { measureKeystroke(state, "['tarif', 'offre']"); }

// Two queries that do not narrow each other, one call matching by its contact: the other calls lack a
// pair of its letters ("51"), so their texts are not read.
void BM_PageSearchKeystrokeOneMatch(benchmark::State& state) {
    measureKeystroke(state, "['contact 512', 'contact 513']");
}

// The worst case: every pair of letters of the query is in every call, but the query is in none, so
// every call's whole text (26 MB in all) is read on each key.
void BM_PageSearchKeystrokeNoMatchReadingAll(benchmark::State& state) {
    measureKeystroke(state, "['offre tarif', 'tarif offre']");
}

// Typing a word found in no call letter by letter, then clearing the field: the mean of its keystrokes.
void BM_PageSearchTypingAWord(benchmark::State& state) {
    measureKeystroke(state, "['b', 'bu', 'bud', 'budg', 'budge', 'budget', '']");
}

BENCHMARK(BM_PageFirstDraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PageLevelUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PageSelectCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PageRenameCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PageSelectedCallMeasures)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PageSearchKeystrokeAllMatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PageSearchKeystrokeOneMatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PageSearchKeystrokeNoMatchReadingAll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PageSearchTypingAWord)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(35);

}  // namespace

BENCHMARK_MAIN();
