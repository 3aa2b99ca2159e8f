// Capture through the real sound and X servers started by scripts/with-services.sh:
// a test calling application plays a tone from a child process, the sine source is the microphone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capture/applications/x11_desktop.h"
#include "capture/capture_session.h"
#include "capture/desktop_adapters.h"
#include "capture/sound/pipewire_sound.h"
#include "capture/sound/pulse_microphones.h"
#include "capture/sound/pulse_sound.h"
#include "tests/capture/test_buffers.h"
#include "tests/support/calling_app.h"
#include "tests/support/command_output.h"
#include "tests/support/pid_sandbox.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using testing::complete;
using testing::readWav;

// The test calling application, named like WhatsApp, playing a tone (0: silent).
struct CallingApp : testing::CallingApp {
    explicit CallingApp(double tone) : testing::CallingApp(TEST_CALLING_APP, "whatsapp-test", tone) {}
};

// Upward zero crossings per second of sound; stretches of silence (padding) are not counted as time.
double frequency(const std::vector<std::int16_t>& samples) {
    int crossings = 0;
    std::size_t silent = 0, run = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        run = samples[i] == 0 ? run + 1 : 0;
        if (run == 8) silent += 8;
        else if (run > 8) ++silent;
        if (i > 0 && samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    }
    return crossings * 16000.0 / static_cast<double>(samples.size() - silent);
}

double rms(const std::vector<std::int16_t>& samples) {
    double sum = 0;
    for (auto s : samples) sum += double(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The second of a track that ends half a second before its end, when the streams have settled.
// (The test server's null sink and sine source work in blocks of up to two seconds, so a
// track's first second may still be the sound server catching up.)
std::vector<std::int16_t> settled(const std::vector<std::int16_t>& samples) {
    if (samples.size() < 24000) return {};
    return {samples.end() - 24000, samples.end() - 8000};
}

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || PulseMicrophones().microphones().empty())
            GTEST_SKIP() << "needs the X and PulseAudio servers of scripts/with-services.sh";
        call = Call::create("WhatsApp Test");
        store.save(call);
    }

    std::unique_ptr<CaptureSession> session() {
        return std::make_unique<CaptureSession>(
            loop, source, call, store,
            [this](std::string text) {
                std::lock_guard lock(mutex);
                interruptions.push_back(std::move(text));
            },
            [](double, double) {});
    }
    CaptureSession::Result record(CaptureSession& s, std::int32_t pid, const std::string& microphone,
                                  std::chrono::milliseconds length, const std::function<void()>& during = {}) {
        complete(loop, s.start(pid, microphone, std::nullopt));
        std::this_thread::sleep_for(length / 2);
        if (during) during();
        std::this_thread::sleep_for(length / 2);
        return complete(loop, s.stop());
    }
    testing::WavFile track(const char* side) { return readWav(store.directory(call.id) / (std::string(side) + ".wav")); }

    ManualLoop loop;
    testing::TempDir dir;
    CallStore store{dir.path()};
    Call call;
    DesktopAdapters adapters{SessionKind::x11, loop};
    CaptureSource& source = adapters.capture();
    std::mutex mutex;
    std::vector<std::string> interruptions;
};

void expectWellFormed(const testing::WavFile& wav, double seconds) {
    EXPECT_EQ(wav.riff, "RIFF");
    EXPECT_EQ(wav.wave, "WAVE");
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sampleRate, 16000u);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_EQ(wav.riffSize, 36 + wav.dataSize);
    EXPECT_EQ(wav.fileSize, 44 + wav.dataSize);
    EXPECT_GE(wav.dataSize / 2, seconds * 16000);
}

TEST_F(PulseCapture, RecordsTheApplicationsToneAndTheMicrophone) {
    CallingApp app(1000);
    ASSERT_TRUE(app.shown());
    auto s = session();
    auto result = record(*s, app.pid(), "", 6s);

    EXPECT_EQ(result.warnings, std::vector<std::string>{});
    ASSERT_EQ(result.offsets.size(), 2u);
    for (const auto& [side, offset] : result.offsets) {
        EXPECT_GE(offset, 0) << side;
        EXPECT_LT(offset, 5000) << side;  // the test server's sink renders in blocks of up to two seconds
    }
    auto client = track("client"), closer = track("closer");
    expectWellFormed(client, 2);
    expectWellFormed(closer, 4);
    EXPECT_NEAR(frequency(settled(client.samples)), 1000, 20);
    EXPECT_GT(rms(settled(client.samples)), 3000);  // a 12000 peak sine: its rms is 8485
    EXPECT_NEAR(frequency(settled(closer.samples)), 440, 10);
    EXPECT_GT(rms(settled(closer.samples)), 500);
}

TEST_F(PulseCapture, AnApplicationThatPlaysNothingLeavesTheClientWithoutAStream) {
    CallingApp app(0);
    ASSERT_TRUE(app.shown());
    auto s = session();
    auto result = record(*s, app.pid(), "microphone", 4s);

    EXPECT_EQ(result.warnings, std::vector<std::string>{"Client · aucun flux reçu."});
    EXPECT_EQ(result.offsets, (std::map<std::string, std::int64_t>{{"closer", 0}}));
    EXPECT_FALSE(std::filesystem::exists(store.directory(call.id) / "client.wav"));
    expectWellFormed(track("closer"), 2);
}

TEST_F(PulseCapture, OtherApplicationsSoundIsNotCaptured) {
    CallingApp caller(0), other(1000);
    ASSERT_TRUE(caller.shown());
    ASSERT_TRUE(other.shown());
    auto s = session();
    auto result = record(*s, caller.pid(), "", 4s);
    EXPECT_EQ(result.warnings, std::vector<std::string>{"Client · aucun flux reçu."});
}

TEST_F(PulseCapture, ASandboxedApplicationsSoundIsRecorded) {
    const auto unshare = testing::pidSandbox();
    if (!unshare) GTEST_SKIP() << "unshare may not make a pid namespace here";
    // Its player runs in a pid namespace of its own, as in a Flatpak sandbox, and gives the
    // sound server the id it has there. The player is pacat under a name of this run's own: the same
    // program with the same id in another sandbox at once (this test in the other sound server's
    // pass) would leave no way to tell which sandbox plays, and the recorder then records neither.
    const auto pacat = dir.path() / ("pacat-" + std::to_string(::getpid()));
    std::filesystem::copy_file("/usr/bin/pacat", pacat);
    const std::string player = *unshare + " sh -c 'sox -q -n -t raw -r 48000 -e signed -b 16 -c 1 - synth 10 sine 1000 "
                               "vol 0.4 | " + pacat.string() + " --raw --format=s16le --rate=48000 --channels=1 --latency-msec=100; true'";
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, {"/bin/sh", "-c", player});
    ASSERT_TRUE(app.shown());
    std::this_thread::sleep_for(1s);  // its stream exists before the capture starts
    auto s = session();
    auto result = record(*s, app.pid(), "", 4s);
    EXPECT_EQ(result.warnings, std::vector<std::string>{});
    auto client = track("client");
    EXPECT_NEAR(frequency(settled(client.samples)), 1000, 20);
    EXPECT_GT(rms(settled(client.samples)), 3000);
}

TEST_F(PulseCapture, AMicrophoneThatDiesInterruptsTheCaptureAndTheClientKeepsRecording) {
    CallingApp app(1000);
    ASSERT_TRUE(app.shown());
    // A null sink's monitor: a source both PulseAudio and PipeWire can make and take away.
    // The module's number in a file of this test's own; PipeWire makes the source a moment after it answers.
    const std::string module = (dir.path() / "doomed-module").string();
    std::system(("pactl load-module module-null-sink sink_name=doomed >" + module).c_str());
    for (int i = 0; i < 100 && std::system("pactl list short sources | grep -q '\\sdoomed\\.monitor\\s'") != 0; ++i)
        std::this_thread::sleep_for(50ms);
    auto s = session();
    auto result = record(*s, app.pid(), "doomed.monitor", 6s, [&] {
        std::system(("pactl unload-module $(cat " + module + ")").c_str());
    });

    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(interruptions.size(), 1u);
        EXPECT_EQ(interruptions[0].rfind("Capture interrompue par le serveur de son · ", 0), 0u) << interruptions[0];
    }
    EXPECT_EQ(result.warnings, std::vector<std::string>{});
    auto client = track("client"), closer = track("closer");
    expectWellFormed(client, 2);
    expectWellFormed(closer, 1);
    EXPECT_NEAR(frequency(settled(client.samples)), 1000, 20);
}

// Recording an application changes nothing of where it plays: its stream stays on the sink the
// user chose, one that is not the default.
TEST_F(PulseCapture, TheApplicationsStreamStaysOnItsSinkWhileRecorded) {
    const std::string module = (dir.path() / "chosen-module").string();
    ASSERT_EQ(std::system(("pactl load-module module-null-sink sink_name=chosen >" + module).c_str()), 0);
    for (int i = 0; i < 100 && std::system("pactl list short sinks | grep -q '\\schosen\\s'") != 0; ++i)
        std::this_thread::sleep_for(50ms);
    const std::string player = "sox -q -n -t raw -r 48000 -e signed -b 16 -c 1 - synth 10 sine 1000 vol 0.4 | "
                               "pacat --raw --format=s16le --rate=48000 --channels=1 --device=chosen; true";
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, {"/bin/sh", "-c", player});
    ASSERT_TRUE(app.shown());
    // The application's streams, each with its sink: index and sink, one line each.
    const std::string placement = "pactl list short sink-inputs | awk '{print $1, $2}'";
    std::string chosen = testing::commandOutput("pactl list short sinks | awk '$2 == \"chosen\" {print $1}'");
    ASSERT_FALSE(chosen.empty());
    chosen = " " + chosen.substr(0, chosen.find('\n')) + "\n";
    // PipeWire lists a new stream before it is linked to its sink.
    std::string before;
    for (int i = 0; i < 100 && (before = testing::commandOutput(placement)).find(chosen) == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(before.find(chosen), std::string::npos) << before;

    std::string during;
    auto s = session();
    auto result = record(*s, app.pid(), "", 4s, [&] { during = testing::commandOutput(placement); });
    const std::string after = testing::commandOutput(placement);
    std::system(("pactl unload-module $(cat " + module + ")").c_str());

    EXPECT_EQ(during, before);
    EXPECT_EQ(after, before);
    EXPECT_EQ(result.warnings, std::vector<std::string>{});
    auto client = track("client");
    EXPECT_NEAR(frequency(settled(client.samples)), 1000, 20);
    EXPECT_GT(rms(settled(client.samples)), 3000);
}

// The sound adapter is chosen by this: PipeWire's Pulse server says so in its name, as pactl shows it.
TEST_F(PulseCapture, PipeWiresPulseServerIsToldApartFromPulseAudio) {
    const std::string info = testing::commandOutput("pactl info");
    ASSERT_NE(info.find("Server Name:"), std::string::npos) << info;
    EXPECT_EQ(pulseServerIsPipeWire(), info.find("on PipeWire") != std::string::npos) << info;
}

// PipeWire's own capture against a daemon of the test's own, which then ends: the capture is
// interrupted once, by the sound server, and stops cleanly.
TEST_F(PulseCapture, PipeWireGoingAwayInterruptsTheCaptureOnce) {
    const std::string name = "recorder-test-" + std::to_string(::getpid());
    const auto config = dir.path() / "pipewire-config";
    std::filesystem::create_directories(config);
    // Ended by the test, or when it fails before.
    struct Daemon {
        pid_t pid = -1;
        void end() {
            if (pid <= 0) return;
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~Daemon() { end(); }
    } daemon;
    // Its environment is made before the fork: the child of a threaded process must not allocate.
    std::vector<std::string> environment{"PIPEWIRE_CORE=" + name, "XDG_CONFIG_HOME=" + config.string()};
    for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char program[] = "/usr/bin/pipewire";
    char* argv[] = {program, nullptr};
    daemon.pid = ::fork();
    if (daemon.pid == 0) {
        ::execve(program, argv, envp.data());
        ::_exit(127);
    }
    const auto socket = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / name;
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(socket));

    CallingApp app(1000);
    ASSERT_TRUE(app.shown());
    std::mutex reports;
    std::vector<std::pair<StreamPart, std::string>> stops;
    int microphoneBuffers = 0;
    bool stopped = false, afterStop = false;
    StreamConfiguration configuration;
    configuration.processID = app.pid();
    PipeWireSound sound;
    ::setenv("PIPEWIRE_REMOTE", name.c_str(), 1);
    auto stream = sound.open(configuration, {[&](SampleKind kind, SampleBuffer) {
                                                 std::lock_guard lock(reports);
                                                 if (stopped) afterStop = true;
                                                 if (kind == SampleKind::microphone) ++microphoneBuffers;
                                             },
                                             [&](StreamPart part, std::string why) {
                                                 std::lock_guard lock(reports);
                                                 stops.emplace_back(part, std::move(why));
                                             }});
    stream->start();
    ::unsetenv("PIPEWIRE_REMOTE");
    std::this_thread::sleep_for(1s);
    daemon.end();
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(reports);
            if (!stops.empty()) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    stream->stop();
    {
        std::lock_guard lock(reports);
        stopped = true;
    }
    std::this_thread::sleep_for(200ms);  // a buffer after the stop would come by now

    std::lock_guard lock(reports);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].first, StreamPart::soundServer);
    EXPECT_FALSE(stops[0].second.empty());
    EXPECT_GT(microphoneBuffers, 0);  // the microphone, on the Pulse server, went on
    EXPECT_FALSE(afterStop);
}

TEST_F(PulseCapture, AnApplicationWithoutWindowCannotBeRecorded) {
    auto s = session();
    try {
        complete(loop, s->start(static_cast<std::int32_t>(::getpid()), "", std::nullopt));
        ADD_FAILURE() << "started";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "L’application n’est pas disponible. Ouvre sa fenêtre d’appel et réessaie.");
    }
    auto result = complete(loop, s->stop());
    EXPECT_EQ(result.warnings.size(), 2u);
}

}  // namespace
}  // namespace recorder
