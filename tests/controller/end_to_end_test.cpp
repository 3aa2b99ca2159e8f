// One call from start to insights through the real desktop: the X server and
// the PulseAudio daemon of scripts/with-services.sh, the test calling
// application, and an analysis server on 127.0.0.1.
#include <cstdlib>
#include <sstream>
#include <thread>

#include "capture/applications/x11_desktop.h"
#include "capture/desktop_adapters.h"
#include "capture/sound/pulse_microphones.h"
#include "capture/x11_permissions.h"
#include "model/records_json.h"
#include "tests/controller/model_fixture.h"
#include "tests/support/analysis_server.h"
#include "tests/support/calling_app.h"
#include "tests/support/command_output.h"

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

// How far ahead of what is heard the default sink has rendered, in microseconds.
std::optional<long> defaultSinkLatencyUs() {
    const auto name = testing::commandOutput("pactl get-default-sink");
    std::istringstream sinks(testing::commandOutput("LC_ALL=C pactl list sinks"));
    bool ours = false;
    for (std::string line; std::getline(sinks, line);) {
        if (line.find("Name: ") != std::string::npos) ours = line.substr(line.find("Name: ") + 6) + "\n" == name;
        if (ours && line.find("\tLatency: ") != std::string::npos) return std::stol(line.substr(line.find(": ") + 2));
    }
    return std::nullopt;
}

// A null sink that nothing played to renders up to two seconds of silence ahead (a real
// desktop suspends an idle sink instead), so the sound of an application that starts then is
// heard that much later: the call begins once the application is heard promptly.
bool heardPromptly() {
    for (int i = 0; i < 100; ++i) {
        if (auto latency = defaultSinkLatencyUs(); latency && *latency < 100'000) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(EndToEnd, ARecordedCallIsStoredThenAnalysed) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || PulseMicrophones().microphones().empty())
        GTEST_SKIP() << "needs the X and PulseAudio servers of scripts/with-services.sh";
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 1000);
    ASSERT_TRUE(app.shown());
    ASSERT_TRUE(heardPromptly()) << testing::commandOutput("pactl list sinks");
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
    model->saveSettings({server.endpoint(), "jeton"});
    ASSERT_EQ(model->targetID(), app.pid()) << "the WhatsApp-like application is chosen by itself";

    // What the interface would see: each state once the change is made.
    std::vector<Phase> capturePhases;
    std::vector<Call::Phase> callPhases;
    auto watch = model->onChange([&] {
        loop.post([&] {
            if (capturePhases.empty() || capturePhases.back() != model->phase()) capturePhases.push_back(model->phase());
            if (!model->calls().empty()) {
                auto phase = model->calls().front().phase;
                if (callPhases.empty() || callPhases.back() != phase) callPhases.push_back(phase);
            }
        });
    });

    spawn(loop, model->start());
    ASSERT_TRUE(loop.runUntil([&] { return model->phase() == Phase::recording || model->phase() == Phase::idle; }));
    ASSERT_EQ(model->phase(), Phase::recording) << model->notice();
    loop.runUntil([] { return false; }, 3s);  // three seconds of call
    EXPECT_GT(model->levels().client, 0.0);
    EXPECT_GT(model->levels().closer, 0.0);
    spawn(loop, model->stop());
    ASSERT_TRUE(loop.runUntil([&] { return model->phase() == Phase::idle; }));

    const Call stored = model->calls().front();
    EXPECT_GE(stored.durationMs, 2900);
    EXPECT_LT(stored.durationMs, 10000);
    EXPECT_TRUE(stored.offsets.contains("client"));
    EXPECT_TRUE(stored.offsets.contains("closer"));
    EXPECT_FALSE(stored.warning) << *stored.warning;
    auto directory = dir / "history" / stored.id.text();
    EXPECT_GT(std::filesystem::file_size(directory / "closer.wav"), 44u + 16000u * 2);
    // The application played all along: its track covers the call, but for the moment its
    // stream takes to be found.
    const double clientSeconds = static_cast<double>(std::filesystem::file_size(directory / "client.wav") - 44) / 32000;
    EXPECT_GE(clientSeconds, static_cast<double>(stored.durationMs) / 1000 - 0.5);

    ASSERT_TRUE(loop.runUntil([&] { return model->analyzing().empty() && model->calls().front().phase != Call::Phase::saved; }));
    loop.runPending();
    const Call& analysed = model->calls().front();
    EXPECT_EQ(analysed.phase, Call::Phase::ready) << analysed.error.value_or("");
    ASSERT_TRUE(analysed.insights);
    EXPECT_EQ(analysed.insights->resume, "Court.");
    EXPECT_EQ(decode<Call>(testing::readAll(directory / "appel.json")), analysed);

    EXPECT_EQ(capturePhases, (std::vector{Phase::starting, Phase::recording, Phase::stopping, Phase::idle}));
    EXPECT_EQ(callPhases, (std::vector{Call::Phase::recording, Call::Phase::saved, Call::Phase::transcribing,
                                       Call::Phase::coaching, Call::Phase::ready}));
    auto upload = server.received().front();
    EXPECT_EQ(upload.bodySize, 4 + std::filesystem::file_size(directory / "closer.wav") +
                                   std::filesystem::file_size(directory / "client.wav"));
}

}  // namespace
}  // namespace recorder
