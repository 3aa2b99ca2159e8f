// One call from start to insights through the real desktop: the X server and
// the PulseAudio daemon of scripts/with-services.sh, the test calling
// application, and an analysis server on 127.0.0.1.
#include <cstdlib>

#include "capture/applications/x11_desktop.h"
#include "capture/desktop_adapters.h"
#include "capture/sound/pulse_microphones.h"
#include "capture/x11_permissions.h"
#include "model/records_json.h"
#include "tests/controller/model_fixture.h"
#include "tests/support/analysis_server.h"
#include "tests/support/calling_app.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::CapturePhase;

// The shortest answers the model can take to the end of the analysis: one segment with nothing
// missing, then insights whose resume is looked for again at the end.
constexpr const char* transcriptBody =
    R"({"segments":[{"id":1,"side":"closer","startMs":0,"endMs":900,"text":"Bonjour"}],"missing":[]})";
constexpr const char* insightsBody =
    R"({"resume":"Court.","besoins":[],"objections":[],"engagements":[],"points_forts":[],"coaching":[]})";

TEST(EndToEnd, ARecordedCallIsStoredThenAnalysed) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || PulseMicrophones().microphones().empty())
        GTEST_SKIP() << "needs the X and PulseAudio servers of scripts/with-services.sh";
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 1000);
    // The window must be up before the model is built, since its target is checked without any
    // further refresh.
    ASSERT_TRUE(app.shown());
    testing::AnalysisServer server;
    server.answer("/v1/transcribe", {200, transcriptBody});
    server.answer("/v1/coach", {200, insightsBody});

    ManualLoop loop;
    testing::TempDir dir;
    testing::FakePreferences preferences;
    testing::FakeOpener opener;
    testing::FakeSavePanel savePanel;
    X11Desktop desktop;
    PulseMicrophones microphones;
    // The adapters take the loop, and the model takes all of these, so they are declared in that
    // order: destruction runs backwards and the model goes before what it was given.
    DesktopAdapters adapters{SessionKind::x11, loop};
    CaptureSource& capture = adapters.capture();
    X11Permissions permissions;
    auto model = std::make_shared<RecorderModel>(RecorderModel::Services{.loop = loop,
                                                                         .preferences = preferences,
                                                                         .applications = desktop,
                                                                         .microphones = microphones,
                                                                         .capture = capture,
                                                                         .permissions = permissions,
                                                                         .opener = opener,
                                                                         .savePanel = savePanel,
                                                                         .bundle = {dir / "bundle"},
                                                                         .storeRoot = dir / "history",
                                                                         .serverLimits = {}});
    // Saved before the call, so the analysis that follows the stop finds the server.
    model->saveSettings({server.endpoint(), "jeton"});
    ASSERT_EQ(model->targetID(), app.pid()) << "the WhatsApp-like application is chosen by itself";

    // What the interface would see: each state once the change is made.
    std::vector<Phase> capturePhases;
    std::vector<Call::Phase> callPhases;
    auto watch = model->onChange([&] {
        loop.post([&] {
            // Repeats are dropped: several changes within one phase leave one entry, and the lists
            // can be compared whole at the end. The initial idle is not in them unless a change is
            // announced during it.
            if (capturePhases.empty() || capturePhases.back() != model->phase()) capturePhases.push_back(model->phase());
            // The list is empty until the recording creates its call, and front() needs an
            // element.
            if (!model->calls().empty()) {
                auto phase = model->calls().front().phase;
                if (callPhases.empty() || callPhases.back() != phase) callPhases.push_back(phase);
            }
        });
    });

    spawn(loop, model->start());
    // Idle is accepted too, so a start that fails ends the wait and the next line prints the
    // notice instead of a timeout.
    ASSERT_TRUE(loop.runUntil([&] { return model->phase() == Phase::recording || model->phase() == Phase::idle; }));
    ASSERT_EQ(model->phase(), Phase::recording) << model->notice();
    // The condition is never met, so the loop runs for the full 3 seconds; the result is of no
    // use.
    loop.runUntil([] { return false; }, 3s);  // three seconds of call
    EXPECT_GT(model->levels().client, 0.0);
    EXPECT_GT(model->levels().closer, 0.0);
    spawn(loop, model->stop());
    ASSERT_TRUE(loop.runUntil([&] { return model->phase() == Phase::idle; }));

    // A copy, because the analysis goes on changing the call in the model while these values are
    // those of the stop.
    const Call stored = model->calls().front();
    // The lower bound leaves 100 ms for the start and stop around the three seconds; the upper one
    // is wide, for a slow machine.
    EXPECT_GE(stored.durationMs, 2900);
    EXPECT_LT(stored.durationMs, 10000);
    EXPECT_TRUE(stored.offsets.contains("client"));
    EXPECT_TRUE(stored.offsets.contains("closer"));
    EXPECT_FALSE(stored.warning) << *stored.warning;
    auto directory = dir / "history" / stored.id.text();
    // More than 32044 bytes: the 44 of a WAV header and 32000 of sound, one second at 16000
    // two-byte samples a second.
    for (const char* track : {"closer.wav", "client.wav"})
        EXPECT_GT(std::filesystem::file_size(directory / track), 44u + 16000u * 2) << track;

    // Both conditions are needed: nothing is being analysed before the analysis begins either, and
    // then the phase is still saved.
    ASSERT_TRUE(loop.runUntil([&] { return model->analyzing().empty() && model->calls().front().phase != Call::Phase::saved; }));
    // The watcher posts its reading to the loop, so the last phase, ready, may still be waiting
    // there.
    loop.runPending();
    const Call& analysed = model->calls().front();
    EXPECT_EQ(analysed.phase, Call::Phase::ready) << analysed.error.value_or("");
    ASSERT_TRUE(analysed.insights);
    EXPECT_EQ(analysed.insights->resume, "Court.");
    // The file on disk must say what the model says, insights included, or a restart would show
    // another call.
    EXPECT_EQ(decode<Call>(testing::readAll(directory / "appel.json")), analysed);

    EXPECT_EQ(capturePhases, (std::vector{Phase::starting, Phase::recording, Phase::stopping, Phase::idle}));
    EXPECT_EQ(callPhases, (std::vector{Call::Phase::recording, Call::Phase::saved, Call::Phase::transcribing,
                                       Call::Phase::coaching, Call::Phase::ready}));
    // The first request received is the transcription: both whole WAV files, headers included, and
    // four bytes besides.
    auto upload = server.received().front();
    EXPECT_EQ(upload.bodySize, 4 + std::filesystem::file_size(directory / "closer.wav") +
                                   std::filesystem::file_size(directory / "client.wav"));
}

}  // namespace
}  // namespace recorder
