// The two tracks on one time line, through the real sound server of scripts/with-services.sh:
// the calling application and the microphone each play 1 kHz bursts at known instants; on the
// call's time line (offset plus position) they must land where they were played.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "capture/capture_session.h"
#include "capture/pulse_microphones.h"
#include "capture/pulse_source.h"
#include "tests/capture/test_buffers.h"
#include "tests/support/scripted_source.h"
#include "tests/support/calling_app.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using testing::complete;

constexpr std::int64_t msNs = 1'000'000;

// The monotonic clock is common to the processes of one machine, so instants computed here can be
// handed to the players as plain numbers.
std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Returns what the command prints on standard output. The exit status is dropped, so a failure
// shows only as missing output, also when the pipe cannot be opened.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe)) output += line;
        ::pclose(pipe);
    }
    return output;
}

// A loud stretch of a 16 kHz track, in milliseconds from its first sample.
struct Burst {
    double beginMs = 0, endMs = 0;
};

// Loud stretches; quiet moments shorter than 10 ms (a sine's zero crossings) do not split one.
std::vector<Burst> bursts(const std::vector<std::int16_t>& samples) {
    // begin is the first loud sample of the open burst and last the latest one. Loud samples 1600
    // to 2079 give 100 to 130 ms at 16 samples per millisecond, the end being exclusive.
    std::vector<Burst> found;
    std::optional<std::size_t> begin;
    std::size_t last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 3000) continue;
        // 160 samples are 10 ms. A 1 kHz sine crosses zero every 8 samples, far below that.
        if (begin && i - last > 160) {
            found.push_back({*begin / 16.0, (last + 1) / 16.0});
            begin.reset();
        }
        if (!begin) begin = i;
        last = i;
    }
    // A burst that reaches the end of the track has no later sample to close it.
    if (begin) found.push_back({*begin / 16.0, (last + 1) / 16.0});
    return found;
}

// Reads numbers until the first thing that is not one. A missing file gives an empty list, which
// alignmentErrors reports as a wrong count.
std::vector<std::int64_t> instantsIn(const std::filesystem::path& file) {
    std::vector<std::int64_t> instants;
    std::ifstream in(file);
    for (long long value; in >> value;) instants.push_back(value);
    return instants;
}

// Works on its own copy, so sorting leaves the caller's order alone. With an even count it takes
// the upper middle value: 3 for 1, 2, 3, 4.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A second player on a sink of its own whose monitor, remapped, is the closer's microphone.
class PulseAlignment : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER") || PulseMicrophones().microphones().empty())
            GTEST_SKIP() << "needs the X and PulseAudio servers of scripts/with-services.sh";
        // The order matters: the remapped source names the monitor of voice_sink, so that sink has
        // to exist first.
        for (const char* arguments :
             {"module-null-sink sink_name=call_sink", "module-null-sink sink_name=call_sink_2",
              "module-null-sink sink_name=voice_sink",
              "module-remap-source master=voice_sink.monitor source_name=voice"}) {
            auto id = run(std::string("pactl load-module ") + arguments);
            // pactl prints the new module's number on success. Empty output would make stoi throw;
            // the modules already noted are still unloaded by TearDown.
            ASSERT_FALSE(id.empty()) << arguments;
            modules.push_back(std::stoi(id));
        }
        call = Call::create("WhatsApp Test");
        store.save(call);
    }
    void TearDown() override {
        // The test for a positive number matters: kill with -1, the value before any start or
        // after a failed fork, would signal every process it may reach. The player ends before its
        // sink is removed.
        if (microphonePlayer > 0) {
            ::kill(microphonePlayer, SIGTERM);
            ::waitpid(microphonePlayer, nullptr, 0);
        }
        // Backwards, so that the remapped source goes before the sink it depends on.
        for (auto it = modules.rbegin(); it != modules.rend(); ++it)
            run("pactl unload-module " + std::to_string(*it));
    }

    // Builds the command line of one burst player. The instants are monotonic nanoseconds and come
    // last; out names the file that instantsIn reads back afterwards.
    std::vector<std::string> player(const char* sink, const char* mode, int lengthMs, const std::string& out,
                                    const std::vector<std::int64_t>& instants) {
        std::vector<std::string> arguments{TEST_BURST_PLAYER, "--sink", sink, "--mode", mode,
                                           "--length-ms", std::to_string(lengthMs), "--out", out};
        for (auto at : instants) arguments.push_back(std::to_string(at));
        return arguments;
    }
    void startMicrophone(const std::vector<std::string>& arguments) {
        // execv wants writable, null-terminated pointers. They point into this copy, which must
        // not change once they are taken, and they are built before the fork so that the child has
        // nothing left to do but exec.
        std::vector<std::string> copy = arguments;
        std::vector<char*> argv;
        for (auto& argument : copy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The child leaves with _exit if the exec fails, so that it runs none of the parent's exit
        // handlers and does not go on with the test.
        microphonePlayer = ::fork();
        if (microphonePlayer == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    // Records the call until untilNs, running during() at duringNs if given.
    CaptureSession::Result record(std::int32_t pid, std::int64_t untilNs, std::int64_t duringNs = 0,
                                  const std::function<void()>& during = {}) {
        // Uses the remapped source as the microphone and makes no movie.
        CaptureSession session(loop, source, call, store, [](std::string) {}, [](double, double) {});
        complete(loop, session.start(pid, "voice", std::nullopt));
        if (during) {
            // Waits for an absolute instant, so the time that start took does not shift it; an
            // instant already past means no wait.
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, duringNs - monotonicNs())));
            during();
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, untilNs - monotonicNs())));
        return complete(loop, session.stop());
    }

    // Where the bursts of a side land on the call's time line, in ms.
    std::vector<Burst> onTimeLine(const CaptureSession::Result& result, const char* side) {
        auto found = bursts(testing::readWav(store.directory(call.id) / (std::string(side) + ".wav")).samples);
        // Offsets are in milliseconds, and a side without one counts from 0. A burst at 100 ms in
        // a track with offset 40 lands at 140.
        const double offset = result.offsets.count(side) ? static_cast<double>(result.offsets.at(side)) : 0;
        for (auto& burst : found) {
            burst.beginMs += offset;
            burst.endMs += offset;
        }
        return found;
    }

    // The error of each pair of bursts played together: how far apart they land, less how far
    // apart they were played.
    std::vector<double> alignmentErrors(const std::vector<Burst>& client, const std::vector<Burst>& closer,
                                        const std::vector<std::int64_t>& clientPlayed,
                                        const std::vector<std::int64_t>& closerPlayed, bool byEnds) {
        // Only the distance between the two sides counts, not a shift common to both. If the
        // client lands at 1012 and the closer at 1000 after being played 5 ms apart, the error is
        // 7 ms.
        std::vector<double> errors;
        EXPECT_EQ(client.size(), clientPlayed.size());
        EXPECT_EQ(closer.size(), closerPlayed.size());
        // The count checks above do not stop the test, so the loop keeps to the shortest of the
        // four lists.
        for (std::size_t k = 0; k < std::min({client.size(), closer.size(), clientPlayed.size(), closerPlayed.size()}); ++k) {
            // Comparing ends with the instants played works only when both bursts of a pair have
            // the same length.
            const double landed = byEnds ? client[k].endMs - closer[k].endMs : client[k].beginMs - closer[k].beginMs;
            const double played = static_cast<double>(clientPlayed[k] - closerPlayed[k]) / msNs;
            errors.push_back(std::abs(landed - played));
        }
        return errors;
    }

    void report(const char* scenario, const std::vector<double>& errors) {
        // Without a pair there is no largest error to read, and an empty comparison must not pass.
        ASSERT_FALSE(errors.empty());
        const double worst = *std::max_element(errors.begin(), errors.end());
        std::printf("alignment %s: median %.1f ms, worst %.1f ms over %zu bursts\n", scenario, median(errors), worst,
                    errors.size());
        EXPECT_LE(worst, 20.0) << scenario;
    }

    // The order of declaration matters: the store is built from the directory and the source from
    // the loop, so those come first.
    ManualLoop loop;
    testing::TempDir dir;
    CallStore store{dir.path()};
    Call call;
    PulseSource source{loop};
    std::vector<int> modules;
    pid_t microphonePlayer = -1;
};

TEST_F(PulseAlignment, BurstsOfStreamsKeptOpenLandTogether) {
    // The 2.5 s leave time to start the players and the session before the first burst.
    const std::int64_t base = monotonicNs() + 2500 * msNs;
    std::vector<std::int64_t> instants;
    for (int k = 0; k < 4; ++k) instants.push_back(base + k * 1000 * msNs);
    auto clientFile = dir.path() / "client-played", closerFile = dir.path() / "closer-played";
    startMicrophone(player("voice_sink", "open", 30, closerFile, instants));
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, player("call_sink", "open", 30, clientFile, instants));
    ASSERT_TRUE(app.shown());

    // Runs 700 ms past the start of the last 30 ms burst, so that it is recorded whole.
    auto result = record(app.pid(), instants.back() + 700 * msNs);
    EXPECT_EQ(result.warnings, std::vector<std::string>{});
    report("streams kept open", alignmentErrors(onTimeLine(result, "client"), onTimeLine(result, "closer"),
                                                instantsIn(clientFile), instantsIn(closerFile), false));
}

TEST_F(PulseAlignment, AStreamMovedToAnotherSinkStaysInPlace) {
    const std::int64_t base = monotonicNs() + 2500 * msNs;
    std::vector<std::int64_t> instants;
    // The bursts start at 0, 1000, 2000 and 3000 ms after the base, so the move at 1500 ms falls
    // into silence with two of them on each side. A shift caused by it would show in the last two
    // errors.
    for (int k = 0; k < 4; ++k) instants.push_back(base + k * 1000 * msNs);
    auto clientFile = dir.path() / "client-played", closerFile = dir.path() / "closer-played";
    startMicrophone(player("voice_sink", "open", 30, closerFile, instants));
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, player("call_sink", "open", 30, clientFile, instants));
    ASSERT_TRUE(app.shown());

    auto move = [] {
        // The calling application's one stream is the only one on its sink.
        auto sinks = run("pactl list short sinks | awk '$2 == \"call_sink\" {print $1}'");
        // The second column of a stream is the number of its sink, not its name, so the number had
        // to be looked up first. The cut at the line break keeps one number.
        auto input = run("pactl list short sink-inputs | awk '$2 == " + sinks.substr(0, sinks.find('\n')) +
                         " {print $1}'");
        ASSERT_FALSE(input.empty());
        EXPECT_EQ(std::system(("pactl move-sink-input " + input.substr(0, input.find('\n')) + " call_sink_2").c_str()),
                  0);
    };
    auto result = record(app.pid(), instants.back() + 700 * msNs, instants[1] + 500 * msNs, move);
    EXPECT_EQ(result.warnings, std::vector<std::string>{});
    report("after a move to another sink",
           alignmentErrors(onTimeLine(result, "client"), onTimeLine(result, "closer"), instantsIn(clientFile),
                           instantsIn(closerFile), false));
}

// New short streams after silence, two of them overlapping: each recorded whole, in its place,
// and none twice, compared with the sink's own monitor recorded by parec.
TEST_F(PulseAlignment, ShortStreamsAfterSilenceAreRecordedWholeInPlaceAndOnce) {
    const std::int64_t base = monotonicNs() + 2500 * msNs;
    // With 200 ms sounds, the first helper is heard from 0 to 200 and from 2500 to 2700 ms, the
    // second from 2600 to 2800. The closer plays along with the first helper.
    const std::vector<std::int64_t> first{base, base + 2500 * msNs}, second{base + 2600 * msNs};
    auto clientFile = dir.path() / "client-played", otherFile = dir.path() / "other-played",
         closerFile = dir.path() / "closer-played", monitorFile = dir.path() / "monitor.raw";
    startMicrophone(player("voice_sink", "open", 200, closerFile, first));
    // Two helpers of the application, each opening a stream per sound.
    std::string helpers;
    for (const auto& arguments : {player("call_sink", "short", 200, clientFile, first),
                                  player("call_sink", "short", 200, otherFile, second)}) {
        // The quotes keep each argument whole for the shell. The ampersand runs both helpers at
        // once, and the final wait keeps the shell, the application's own process, alive until
        // both have ended.
        for (const auto& argument : arguments) helpers += "'" + argument + "' ";
        helpers += "& ";
    }
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, {"/bin/sh", "-c", helpers + "wait"});
    ASSERT_TRUE(app.shown());
    // Started by the test and not by the application. It records mono at 16 kHz, the rate that
    // bursts() assumes.
    const pid_t parec = ::fork();
    if (parec == 0) {
        ::execlp("parec", "parec", "-d", "call_sink.monitor", "--raw", "--format=s16le", "--rate=16000",
                 "--channels=1", "--latency-msec=20", monitorFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // parec is stopped and waited for only after the session has ended, so its file is complete
    // when it is read.
    auto result = record(app.pid(), base + 3600 * msNs);
    ::kill(parec, SIGINT);
    ::waitpid(parec, nullptr, 0);
    EXPECT_EQ(result.warnings, std::vector<std::string>{});

    auto client = onTimeLine(result, "client"), closer = onTimeLine(result, "closer");
    // The sink's own monitor: what was really played, once.
    std::vector<std::int16_t> monitor;
    {
        std::ifstream in(monitorFile, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Halving drops an odd last byte. The plain copy relies on a little-endian machine, as the
        // samples are s16le.
        monitor.resize(bytes.size() / 2);
        std::memcpy(monitor.data(), bytes.data(), monitor.size() * 2);
    }
    auto played = bursts(monitor);
    // Both counts are asserted because the second burst is used by index below.
    ASSERT_EQ(played.size(), 2u);  // the overlapping two make one sound
    ASSERT_EQ(client.size(), played.size());
    for (std::size_t k = 0; k < client.size(); ++k) {
        // A single sound heard for 200 ms may be recorded as 150 to 205 ms, the merged one of 300
        // ms as 250 to 305.
        const double recorded = client[k].endMs - client[k].beginMs, heard = played[k].endMs - played[k].beginMs;
        EXPECT_LE(recorded, heard + 5) << "burst " << k << " longer than played: doubled";
        EXPECT_GE(recorded, heard - 50) << "burst " << k << " lost more than its first 50 ms";
    }
    // The monitor's file starts at an instant of its own, so only distances can be compared. Ends
    // are used because the beginnings may lack up to 50 ms.
    EXPECT_NEAR(client[1].endMs - client[0].endMs, played[1].endMs - played[0].endMs, 20);
    // The merged sound ends with the second helper's burst.
    auto clientPlayed = instantsIn(clientFile), otherPlayed = instantsIn(otherFile);
    ASSERT_EQ(clientPlayed.size(), 2u);
    ASSERT_EQ(otherPlayed.size(), 1u);
    // The second pair takes the other helper's instant: the merged sound ends at 2800 ms and the
    // closer's at 2700, 100 ms apart, just as 2600 and 2500 were played. The first helper's second
    // instant would show a false error of 100 ms.
    report("short streams after silence",
           alignmentErrors(client, closer, {clientPlayed[0], otherPlayed[0]}, instantsIn(closerFile), true));
}

}  // namespace
}  // namespace recorder
