/*
 * Takes stored calls through transcription and coaching against a local test server and checks
 * phases, results, errors and requests. A test first writes its call to disk, then starts the
 * model, which loads it, and only then asks for an analysis. Server answers can be replaced
 * between two analyses to make a stage fail and then succeed. Results are compared both in the
 * model's memory and in the call's file, as the two can differ when saving fails.
 */
#include <thread>

#include "model/records_json.h"
#include "tests/controller/model_fixture.h"
#include "tests/support/analysis_server.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using testing::AnalysisServer;
using testing::readAll;
using testing::writeAll;

constexpr const char* transcriptBody =
    R"({"segments":[{"id":1,"side":"closer","startMs":0,"endMs":900,"text":"Bonjour"},
                    {"id":2,"side":"client","startMs":1000,"endMs":1500,"text":"Oui ?"}],"missing":[]})";
constexpr const char* insightsBody =
    R"({"resume":"Court.","besoins":[],"objections":[],"engagements":[],"points_forts":[],
        "coaching":[{"observation":"o","conseil":"c","preuves":[1]}]})";

class AnalysisFlow : public testing::ModelTest {
protected:
    // A stored call with both tracks, analysed against the local test server.
    Call storedCall(Call::Phase phase = Call::Phase::saved) {
        // Goes through a store of its own, so it has to run before the model starts and reads the
        // calls.
        CallStore store(root());
        Call call = Call::create("WhatsApp");
        call.phase = phase;
        call.offsets = {{"closer", 250}, {"client", 0}};
        store.save(call);
        // Filler bytes, not real sound; only the lengths matter, 3244 and 1644 bytes, which return
        // in the upload's size.
        writeAll(store.directory(call.id) / "closer.wav", std::string(44 + 3200, 'c'));
        writeAll(store.directory(call.id) / "client.wav", std::string(44 + 1600, 'k'));
        return call;
    }

    RecorderModel& startWithServer() {
        auto& m = start();
        m.saveSettings({server.endpoint(), "jeton"});
        // Default answers for a full run; a test that needs another one sets it for the same path
        // afterwards.
        server.answer("/v1/transcribe", {200, transcriptBody});
        server.answer("/v1/coach", {200, insightsBody});
        return m;
    }

    // Runs one analysis to its end, noting every phase the call passes through.
    std::vector<Call::Phase> analyze(const Uuid& id) {
        std::vector<Call::Phase> seen;
        auto watch = model->onChange([&, id] {
            // The notification comes before the change; look once the change is made.
            loop.post([&, id] {
                // A phase is noted only when it differs from the last one noted, so several
                // notifications within one phase count once. The phase before the first
                // notification is not in the list.
                for (const auto& c : model->calls())
                    if (c.id == id && (seen.empty() || seen.back() != c.phase)) seen.push_back(c.phase);
            });
        });
        spawn(loop, model->analyze(id));
        // Lets the analysis get under way first: the condition of the wait below is also true when
        // nothing has started.
        loop.runPending();
        EXPECT_TRUE(loop.runUntil([&] { return model->analyzing().empty(); }));
        // The last change may have posted a look that has not run yet. Running it here completes
        // the list, and leaves no posted task with a reference to seen after the return.
        loop.runPending();
        return seen;
    }

    std::size_t requestsTo(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : server.received()) n += r.path == path;
        return n;
    }

    // Decoded afresh from the file, so it shows what was saved whatever the model holds in memory.
    Call onDisk(const Uuid& id) { return decode<Call>(readAll(root() / id.text() / "appel.json")); }

    AnalysisServer server;
};

TEST_F(AnalysisFlow, TranscribesCoachesAndSavesEachStage) {
    Call call = storedCall();
    auto& m = startWithServer();
    auto phases = analyze(call.id);
    // The starting phase, saved, is absent because only changes are watched.
    EXPECT_EQ(phases, (std::vector{Call::Phase::transcribing, Call::Phase::coaching, Call::Phase::ready}));
    const Call& done = m.calls().front();
    EXPECT_EQ(done.phase, Call::Phase::ready);
    EXPECT_FALSE(done.error);
    ASSERT_TRUE(done.transcript && done.insights);
    EXPECT_EQ(done.transcript->segments.size(), 2u);
    EXPECT_EQ(done.insights->coaching.front().preuves, std::vector<std::int64_t>{1});
    // The whole record is compared, so the transcript and the insights must have reached the disk
    // too.
    EXPECT_EQ(onDisk(call.id), done);
    EXPECT_TRUE(m.analyzing().empty());

    auto upload = server.received().front();
    EXPECT_EQ(upload.path, "/v1/transcribe");
    EXPECT_EQ(upload.query, (std::vector<std::pair<std::string, std::string>>{
                                {"closer", "250"}, {"client", "0"}, {"format", "wav"}}));
    EXPECT_EQ(upload.header("authorization"), "Bearer jeton");
    // Both track files go up whole, headers included: 44 + 3200 and 44 + 1600 bytes, with 4 bytes
    // more around them.
    EXPECT_EQ(upload.bodySize, 4u + 3244u + 1644u);
}

TEST_F(AnalysisFlow, StartsOnlyWhenThereIsSomethingToDo) {
    Call analysed = storedCall(Call::Phase::ready);
    analysed.insights = decode<Insights>(insightsBody);
    // Saved over the first version under the same id, so the model loads a call that already has
    // its insights.
    CallStore(root()).save(analysed);
    auto& m = startWithServer();
    spawn(loop, m.analyze(analysed.id));
    // An id that belongs to no call is ignored just as quietly.
    spawn(loop, m.analyze(Uuid::random()));
    loop.runPending();
    EXPECT_TRUE(m.analyzing().empty());
    EXPECT_TRUE(server.received().empty());
    EXPECT_EQ(onDisk(analysed.id), analysed);
}

TEST_F(AnalysisFlow, ASecondRequestWhileRunningIsIgnored) {
    Call call = storedCall();
    auto& m = startWithServer();
    // The slow answer keeps the first analysis running while the second is asked for; the check of
    // analyzing() below confirms that they overlap.
    server.whenReceived([](const auto&) { std::this_thread::sleep_for(200ms); });
    spawn(loop, m.analyze(call.id));
    loop.runPending();
    EXPECT_TRUE(m.analyzing().contains(call.id));
    spawn(loop, m.analyze(call.id));
    ASSERT_TRUE(loop.runUntil([&] { return m.analyzing().empty(); }));
    EXPECT_EQ(requestsTo("/v1/transcribe"), 1u);
    EXPECT_EQ(m.calls().front().phase, Call::Phase::ready);
}

TEST_F(AnalysisFlow, NoSpeechFailsButKeepsTheEmptyTranscript) {
    Call call = storedCall();
    auto& m = startWithServer();
    // A successful answer without segments. The call fails, yet the empty transcript is stored,
    // which the next run must not take for a finished transcription.
    server.answer("/v1/transcribe", {200, R"({"segments":[],"missing":["client"]})"});
    auto phases = analyze(call.id);
    EXPECT_EQ(phases.back(), Call::Phase::failed);
    EXPECT_EQ(m.calls().front().error, "Aucune parole reconnue. Vérifie les pistes audio.");
    ASSERT_TRUE(onDisk(call.id).transcript);
    EXPECT_TRUE(onDisk(call.id).transcript->segments.empty());

    server.answer("/v1/transcribe", {200, transcriptBody});
    analyze(call.id);
    // The count covers both runs: one upload each.
    EXPECT_EQ(requestsTo("/v1/transcribe"), 2u) << "an empty transcript is transcribed again";
    EXPECT_EQ(m.calls().front().phase, Call::Phase::ready);
}

TEST_F(AnalysisFlow, AFailedCoachingIsRetriedWithoutANewUpload) {
    Call call = storedCall();
    auto& m = startWithServer();
    // The body is empty, so the message is made from the status code alone.
    server.answer("/v1/coach", {500, ""});
    analyze(call.id);
    EXPECT_EQ(m.calls().front().phase, Call::Phase::failed);
    EXPECT_EQ(m.calls().front().error, "Erreur du serveur (500).");
    EXPECT_TRUE(onDisk(call.id).transcript);

    server.answer("/v1/coach", {200, insightsBody});
    auto phases = analyze(call.id);
    // The stored transcript lets the second run begin at coaching, and the upload count stays at
    // one.
    EXPECT_EQ(phases, (std::vector{Call::Phase::coaching, Call::Phase::ready}));
    EXPECT_EQ(requestsTo("/v1/transcribe"), 1u);
}

TEST_F(AnalysisFlow, TheServersOwnWordsEndUpOnTheCall) {
    Call call = storedCall();
    auto& m = startWithServer();
    // Here the failing answer carries a JSON error, and its text replaces the general message with
    // the status code.
    server.answer("/v1/transcribe", {413, R"({"error":"Fichier trop long pour ce serveur."})"});
    analyze(call.id);
    EXPECT_EQ(m.calls().front().phase, Call::Phase::failed);
    EXPECT_EQ(m.calls().front().error, "Fichier trop long pour ce serveur.");
    EXPECT_EQ(onDisk(call.id).error, "Fichier trop long pour ce serveur.");
}

TEST_F(AnalysisFlow, NewSettingsApplyToTheNextAnalysisOnly) {
    Call first = storedCall();
    auto& m = startWithServer();
    // Holds back the answer so that the settings change in the middle of the run.
    server.whenReceived([](const auto&) { std::this_thread::sleep_for(300ms); });
    spawn(loop, m.analyze(first.id));
    loop.runPending();
    // Names under .invalid never resolve. Had the running analysis picked up this address for its
    // coaching request, it could not have reached ready.
    m.saveSettings({"https://ailleurs.invalid", "autre"});
    ASSERT_TRUE(loop.runUntil([&] { return m.analyzing().empty(); }));
    auto done = std::find_if(m.calls().begin(), m.calls().end(), [&](const Call& c) { return c.id == first.id; });
    ASSERT_NE(done, m.calls().end());
    EXPECT_EQ(done->phase, Call::Phase::ready) << done->error.value_or("");
    EXPECT_EQ(requestsTo("/v1/transcribe"), 1u);
}

TEST_F(AnalysisFlow, ACallThatCanNoLongerBeSavedKeepsItsLastSavedState) {
    Call call = storedCall();
    auto& m = startWithServer();
    std::filesystem::remove_all(root() / call.id.text());
    // A plain file now has the folder's name, so no file can be written beneath it. The folder has
    // to be removed first.
    writeAll(root() / call.id.text(), "");  // nothing can be saved there any more
    analyze(call.id);
    EXPECT_TRUE(m.analyzing().empty());
    // The analysis ends without moving on: a phase that could not be written is not shown either.
    EXPECT_EQ(m.calls().front().phase, Call::Phase::saved) << "memory keeps the last state that reached the disk";
}

}  // namespace
}  // namespace recorder
