// Who records a microphone, as the real sound server of scripts/with-services.sh (PulseAudio, or
// PipeWire's Pulse server) announces it: programs of our own that record or play.
#include "capture/applications/pulse_capture_streams.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "capture/sound/pulse_sound.h"
#include "tests/support/calling_app.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The watch on the default main context, with what it reported last.
class Watched {
public:
    Watched() {
        streams_.watch([this](std::vector<CapturingProcess> processes) {
            processes_ = std::move(processes);
            ++reports_;
        });
    }

    // Runs the main context until the condition holds; how long that took, or nothing after 5 s.
    template <class Condition>
    std::optional<Clock::duration> until(Condition condition) {
        const auto start = Clock::now();
        while (Clock::now() - start < 5s) {
            if (condition()) return Clock::now() - start;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return std::nullopt;
    }

    bool ownsAStream(std::int32_t pid) const {
        return std::any_of(processes_.begin(), processes_.end(),
                           [&](const CapturingProcess& process) { return process.lineage.front() == pid; });
    }
    bool records(std::int32_t pid) const {
        return std::any_of(processes_.begin(), processes_.end(), [&](const CapturingProcess& process) {
            return std::find(process.lineage.begin(), process.lineage.end(), pid) != process.lineage.end();
        });
    }
    int reports() const { return reports_; }

private:
    PulseCaptureStreams streams_;
    std::vector<CapturingProcess> processes_;
    int reports_ = 0;
};

std::vector<std::string> soundTool(const std::string& mode) {
    return {"/bin/sh", "-c",
            "exec pacat --" + mode + " --raw --format=s16le --rate=48000 --channels=1 --latency-msec=50 " +
                (mode == "record" ? ">/dev/null" : "</dev/zero")};
}

TEST(PulseCaptureStreams, AnApplicationsHelperRecordingAMicrophoneIsToldAtOnceAndSoIsItsEnd) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the sound server of scripts/with-services.sh";
    Watched watched;
    ASSERT_TRUE(watched.until([&] { return watched.reports() > 0; })) << "the first listing";
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, soundTool("record"));
    const auto opened = watched.until([&] { return watched.records(app.pid()); });
    ASSERT_TRUE(opened) << "the helper's capture stream, under the application";
    RecordProperty("msToOpen", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*opened).count()));
    const auto pid = app.pid();
    app.quit();
    const auto closed = watched.until([&] { return !watched.records(pid); });
    ASSERT_TRUE(closed);
    RecordProperty("msToClose", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*closed).count()));
}

TEST(PulseCaptureStreams, PlayersAndTheRecordersOwnStreamsAreNotToldAsRecording) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the sound server of scripts/with-services.sh";
    Watched watched;
    ASSERT_TRUE(watched.until([&] { return watched.reports() > 0; }));
    // The recorder's own microphone and application capture, and a player.
    PulseSound sound;
    StreamConfiguration configuration;
    testing::CallingApp player(TEST_CALLING_APP, "whatsapp-test", 1000);
    configuration.processID = player.pid();
    auto stream = sound.open(configuration, {[](SampleKind, SampleBuffer) {}, [](StreamPart, std::string) {}});
    stream->start();
    // A recording program after them: once it is told, the others would have been too.
    testing::CallingApp recorder(TEST_CALLING_APP, "zoom-test", 0, soundTool("record"));
    ASSERT_TRUE(watched.until([&] { return watched.records(recorder.pid()); }));
    EXPECT_FALSE(watched.records(player.pid()));
    EXPECT_FALSE(watched.ownsAStream(static_cast<std::int32_t>(::getpid())));
    stream->stop();
}

}  // namespace
}  // namespace recorder
