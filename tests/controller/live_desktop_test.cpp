// Live captions through the real desktop: the test calling application speaks French made by
// espeak-ng into the sound server of scripts/with-services.sh, the model records it with the real
// adapters, and its stretches go to the analysis server's /v1/live, run in this process on fake
// engines that hear at a set speed. A server on 127.0.0.1 in front keeps what the application sent.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "analysis_server/wav_track.h"
#include "capture/applications/x11_desktop.h"
#include "capture/desktop_adapters.h"
#include "capture/sound/pulse_microphones.h"
#include "capture/x11_permissions.h"
#include "tests/analysis_server/fake_engines.h"
#include "tests/analysis_server/running_analysis.h"
#include "tests/analysis_server/speech_fixture.h"
#include "tests/controller/model_fixture.h"
#include "tests/support/analysis_server.h"
#include "tests/support/calling_app.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::CapturePhase;
using Clock = std::chrono::steady_clock;

constexpr const char* token = "jeton-des-sous-titres";
constexpr const char* transcriptBody =
    R"({"segments":[{"id":1,"side":"client","startMs":500,"endMs":3000,"text":"Le prix"}],"missing":[]})";
constexpr const char* insightsBody =
    R"({"resume":"Court.","besoins":[],"objections":[],"engagements":[],"points_forts":[],"coaching":[]})";
constexpr int rate = 16000;

// The client's sentences, of lengths far enough apart for the fake recogniser to tell them by length.
const std::string price = "Le prix me semble un peu élevé pour notre petite équipe.";
const std::string supplier =
    "Nous travaillons déjà avec un autre fournisseur depuis plusieurs années et nous en sommes plutôt satisfaits.";
const std::string seen = "Je vois très bien.";
const std::string leaflet = "Envoyez-moi la documentation.";

double secondsOf(const std::string& sentence) { return double(testing::spokenSentence(sentence).size()) / rate; }

class LiveDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || PulseMicrophones().microphones().empty())
            GTEST_SKIP() << "needs the X and PulseAudio servers of scripts/with-services.sh";
        front.relay("/v1/live", analysis.endpoint());
        front.answer("/v1/transcribe", {200, transcriptBody});
        front.answer("/v1/coach", {200, insightsBody});
        desktop.emplace();
        microphones.emplace();
        adapters.emplace(SessionKind::x11, loop);
        permissions.emplace();
    }

    // The calling application, which says `sentences` (`pause` seconds apart, the last one ending
    // its file) at each say(), heard by the fake engine at `speed` times real time; then the model,
    // which chooses the application by itself.
    void prepare(const std::vector<std::string>& sentences, double pause, double speed) {
        std::vector<testing::PlacedSentence> placed;
        std::vector<testing::FakeEngines::Known> known;
        std::size_t at = rate / 2;  // a breath of the room's hiss first
        for (const auto& sentence : sentences) {
            placed.push_back({double(at) / rate, sentence});
            known.push_back({secondsOf(sentence), sentence});
            at += testing::spokenSentence(sentence).size() + std::size_t(pause * rate);
        }
        at -= std::size_t(pause * rate);
        engines.hearAtSpeed(speed, known);
        testing::writeAll(spoken / "paroles.wav", wavFile(testing::speechTrack(placed, (double(at) + 0.5) / rate).samples));
        app.emplace(TEST_CALLING_APP, "whatsapp-test", 0, std::vector<std::string>{},
                    std::vector<std::string>{"--play", (spoken / "paroles.wav").string(), "--played", (spoken / "joue.txt").string()});
        ASSERT_TRUE(app->shown());
        model = std::make_shared<RecorderModel>(RecorderModel::Services{.loop = loop,
                                                                        .preferences = preferences,
                                                                        .applications = *desktop,
                                                                        .microphones = *microphones,
                                                                        .capture = adapters->capture(),
                                                                        .permissions = *permissions,
                                                                        .opener = opener,
                                                                        .savePanel = savePanel,
                                                                        .bundle = {dir / "bundle"},
                                                                        .storeRoot = dir / "history",
                                                                        .serverLimits = {}});
        model->saveSettings({front.endpoint(), token});
        ASSERT_EQ(model->targetID(), app->pid()) << "the WhatsApp-like application is chosen by itself";
    }

    void startRecording(bool captions) {
        model->setLiveCaptions(captions);
        spawn(loop, model->start());
        ASSERT_TRUE(loop.runUntil([&] { return model->phase() == Phase::recording || model->phase() == Phase::idle; }));
        ASSERT_EQ(model->phase(), Phase::recording) << model->notice();
        // The client's stream reaches the call before it speaks.
        ASSERT_TRUE(loop.runUntil([&] { return model->calls().front().offsets.contains("client"); }));
    }

    // Says the sentences once more; returns when their sound went to the sound server (heard a
    // little later, never earlier).
    Clock::time_point say() {
        const auto plays = played().size();
        ::kill(app->pid(), SIGUSR1);
        std::vector<Clock::time_point> ends;
        EXPECT_TRUE(loop.runUntil([&] { return (ends = played()).size() > plays; }, 60s)) << "the sentences were not said";
        return ends.empty() ? Clock::time_point{} : ends.back();
    }

    // The stop, and the post-call analysis to its end.
    void stopRecording() {
        spawn(loop, model->stop());
        ASSERT_TRUE(loop.runUntil([&] { return model->phase() == Phase::idle; }));
        ASSERT_TRUE(loop.runUntil(
            [&] { return model->analyzing().empty() && model->calls().front().phase != Call::Phase::saved; }, 60s));
        loop.runPending();
        EXPECT_EQ(model->calls().front().phase, Call::Phase::ready) << model->calls().front().error.value_or("");
    }

    std::vector<std::string> clientLines() const {
        return model->captions() ? model->captions()->lines(Side::client) : std::vector<std::string>{};
    }

    // The client's stretches sent so far.
    std::size_t liveRequests() const {
        std::size_t count = 0;
        for (const auto& received : front.received())
            count += received.path == "/v1/live" && !received.query.empty() && received.query[0].second == "client";
        return count;
    }

    // The calling application's report: when each play ended.
    std::vector<Clock::time_point> played() const {
        std::ifstream report(spoken / "joue.txt");
        std::vector<Clock::time_point> ends;
        for (std::string line; std::getline(report, line) && !report.eof();)
            ends.emplace_back(std::chrono::nanoseconds(std::stoll(line)));
        return ends;
    }

    testing::FakeEngines engines;
    testing::RunningAnalysis analysis{engines.url(), token};
    testing::AnalysisServer front;
    testing::TempDir dir;
    testing::TempDir spoken;  // the calling application's sound and its report, apart from the recordings
    ManualLoop loop;
    testing::FakePreferences preferences;
    testing::FakeOpener opener;
    testing::FakeSavePanel savePanel;
    std::optional<X11Desktop> desktop;
    std::optional<PulseMicrophones> microphones;
    std::optional<DesktopAdapters> adapters;
    std::optional<X11Permissions> permissions;
    std::optional<testing::CallingApp> app;
    std::shared_ptr<RecorderModel> model;
};

TEST_F(LiveDesktop, TheClientsSentenceIsCaptionedWithinThreeSecondsOfItsEndAndItsTriggerBringsTheCard) {
    // An engine four times as fast as real time: a stretch is heard in a quarter of its length.
    ASSERT_NO_FATAL_FAILURE(prepare({price}, 0, 4.0));
    ASSERT_NO_FATAL_FAILURE(startRecording(true));
    const auto said = say();
    ASSERT_TRUE(loop.runUntil([&] { return !clientLines().empty(); }, 30s)) << "no caption";
    const auto shown = Clock::now();
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(shown - said).count();
    RecordProperty("caption_delay_ms", std::to_string(delay));
    EXPECT_LT(delay, 3000) << "from the sentence's end to its caption";
    EXPECT_EQ(clientLines(), std::vector<std::string>{price});
    ASSERT_TRUE(model->shownCard()) << "« prix » is a trigger of the example cards";
    EXPECT_EQ(model->shownCard()->text, "Reformule la valeur avant de parler de remise.");
    EXPECT_TRUE(model->captions()->lines(Side::closer).empty()) << "the microphone's steady tone is no speech";
    EXPECT_EQ(model->notice(), "");
    ASSERT_NO_FATAL_FAILURE(stopRecording());
    EXPECT_FALSE(model->captions());
}

TEST_F(LiveDesktop, WithASlowEngineTheStretchesThatWaitedAreDroppedAndTheLastSentenceIsShown) {
    // At half real time the first, long sentence is heard for twice its length, while the next two
    // end well before: the second waits, then the third takes its place. The last is the shortest:
    // even cut by a gap in a loaded machine's sound, it is still heard as itself.
    const std::vector<std::string> sentences{supplier, leaflet, price, seen};
    for (std::size_t i = 0; i < sentences.size(); ++i)
        for (std::size_t j = i + 1; j < sentences.size(); ++j)
            ASSERT_GT(std::abs(secondsOf(sentences[i]) - secondsOf(sentences[j])), 0.5) << "told apart by their lengths";
    ASSERT_GT(2 * secondsOf(supplier), 2 * 0.8 + secondsOf(leaflet) + secondsOf(price) + 2.0);
    ASSERT_NO_FATAL_FAILURE(prepare(sentences, 0.8, 0.5));
    ASSERT_NO_FATAL_FAILURE(startRecording(true));
    say();
    ASSERT_TRUE(loop.runUntil([&] { return !clientLines().empty() && clientLines().back() == seen; }, 60s))
        << "the last caption is of the last sentence";
    // Every stretch was either sent or replaced while it waited.
    RecordProperty("client_stretches_sent", std::to_string(liveRequests()));
    RecordProperty("client_stretches_dropped", std::to_string(model->captions()->dropped()));
    EXPECT_GE(model->captions()->dropped(), 1u) << "not every stretch is sent";
    EXPECT_EQ(model->notice(), "");
    ASSERT_NO_FATAL_FAILURE(stopRecording());
}

// Every file and folder under root.
std::set<std::string> filesUnder(const std::filesystem::path& root) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        files.insert(std::filesystem::relative(entry.path(), root).string());
    return files;
}

TEST_F(LiveDesktop, TheRecordingAndItsUploadAreTheSameWithCaptionsWithoutThemAndWithAServerLackingThem) {
    ASSERT_NO_FATAL_FAILURE(prepare({price}, 0, 4.0));
    struct Run {
        const char* name;
        bool captions, serverHasThem;
    };
    const Run runs[] = {{"sans sous-titres", false, true}, {"avec", true, true}, {"serveur sans /v1/live", true, false}};
    struct Kept {
        std::set<std::string> files;
        std::vector<std::string> query;
        std::optional<std::string> contentType;
        std::size_t live = 0;
    };
    std::vector<Kept> kept;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        if (!run.serverHasThem) front.answer("/v1/live", {404, ""});
        const auto before = filesUnder(dir.path());
        const auto liveBefore = liveRequests();
        ASSERT_NO_FATAL_FAILURE(startRecording(run.captions));
        say();
        if (run.captions && run.serverHasThem) {
            EXPECT_TRUE(loop.runUntil([&] { return !clientLines().empty(); }, 30s));
        }
        if (!run.serverHasThem) {
            EXPECT_TRUE(loop.runUntil([&] { return !model->captions(); }, 30s)) << "captions off for the call";
            EXPECT_EQ(model->phase(), Phase::recording);
        }
        loop.runUntil([] { return false; }, 1s);  // the pause after the sentence, in every run
        EXPECT_EQ(model->notice(), "") << "no error";
        ASSERT_NO_FATAL_FAILURE(stopRecording());

        const Call call = model->calls().front();
        EXPECT_FALSE(call.warning) << *call.warning;
        Kept k;
        // What the run wrote, its call's folder named alike in every run.
        for (auto file : filesUnder(dir.path())) {
            if (before.contains(file)) continue;
            if (auto at = file.find(call.id.text()); at != std::string::npos) file.replace(at, call.id.text().size(), "{appel}");
            k.files.insert(file);
        }
        k.live = liveRequests() - liveBefore;
        auto received = front.received();
        auto upload = std::find_if(received.rbegin(), received.rend(), [](const auto& r) { return r.path == "/v1/transcribe"; });
        ASSERT_NE(upload, received.rend());
        for (const auto& [name, value] : upload->query) k.query.push_back(name);
        k.contentType = upload->header("content-type");
        const auto folder = dir / "history" / call.id.text();
        EXPECT_TRUE(upload->body == testing::uploadBody(testing::readAll(folder / "closer.wav"), testing::readAll(folder / "client.wav")))
            << "the upload is the two tracks as recorded";
        kept.push_back(std::move(k));
    }
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].live, 0u);
    EXPECT_GE(kept[1].live, 1u);
    EXPECT_EQ(kept[2].live, 1u) << "nothing more once the server said it has no captions";
    EXPECT_FALSE(model->liveStatus().empty()) << "Réglages says why";
    EXPECT_FALSE(kept[0].files.empty());
    for (std::size_t i = 1; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].files, kept[0].files) << runs[i].name;
        EXPECT_EQ(kept[i].query, kept[0].query) << runs[i].name;
        EXPECT_EQ(kept[i].contentType, kept[0].contentType) << runs[i].name;
    }
}

}  // namespace
}  // namespace recorder
