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
#include <mutex>
#include <sstream>
#include <thread>

#include "capture/capture_session.h"
#include "capture/desktop_adapters.h"
#include "capture/sound/pulse_microphones.h"
#include "tests/capture/test_buffers.h"
#include "tests/support/calling_app.h"
#include "tests/support/command_output.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using testing::complete;

constexpr std::int64_t msNs = 1'000'000;
// Enough bursts per scenario for its worst case to mean something.
constexpr int burstCount = 10;

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A loud stretch of a 16 kHz track, in milliseconds from its first sample.
struct Burst {
    double beginMs = 0, endMs = 0;
};

// Loud stretches; quiet moments shorter than 40 ms (a sine's zero crossings, a recorder that
// missed a moment) do not split one.
std::vector<Burst> bursts(const std::vector<std::int16_t>& samples) {
    std::vector<Burst> found;
    std::optional<std::size_t> begin;
    std::size_t last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 3000) continue;
        if (begin && i - last > 640) {
            found.push_back({*begin / 16.0, (last + 1) / 16.0});
            begin.reset();
        }
        if (!begin) begin = i;
        last = i;
    }
    if (begin) found.push_back({*begin / 16.0, (last + 1) / 16.0});
    return found;
}

std::vector<std::int64_t> instantsIn(const std::filesystem::path& file) {
    std::vector<std::int64_t> instants;
    std::ifstream in(file);
    for (long long value; in >> value;) instants.push_back(value);
    return instants;
}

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
        for (const char* arguments :
             {"module-null-sink sink_name=call_sink", "module-null-sink sink_name=call_sink_2",
              "module-null-sink sink_name=voice_sink",
              "module-remap-source master=voice_sink.monitor source_name=voice"}) {
            auto id = testing::commandOutput(std::string("pactl load-module ") + arguments);
            ASSERT_FALSE(id.empty()) << arguments;
            modules.push_back(std::stoi(id));
        }
        call = Call::create("WhatsApp Test");
        store.save(call);
    }
    void TearDown() override {
        if (microphonePlayer > 0) {
            ::kill(microphonePlayer, SIGTERM);
            ::waitpid(microphonePlayer, nullptr, 0);
        }
        for (auto it = modules.rbegin(); it != modules.rend(); ++it)
            testing::commandOutput("pactl unload-module " + std::to_string(*it));
    }

    std::vector<std::string> player(const char* sink, const char* mode, int lengthMs, const std::string& out,
                                    const std::vector<std::int64_t>& instants, int frequency = 1000) {
        std::vector<std::string> arguments{TEST_BURST_PLAYER, "--sink", sink, "--mode", mode,
                                           "--length-ms", std::to_string(lengthMs), "--out", out,
                                           "--frequency", std::to_string(frequency)};
        for (auto at : instants) arguments.push_back(std::to_string(at));
        return arguments;
    }
    void startMicrophone(const std::vector<std::string>& arguments) {
        std::vector<std::string> copy = arguments;
        std::vector<char*> argv;
        for (auto& argument : copy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        microphonePlayer = ::fork();
        if (microphonePlayer == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    // Records the call until untilNs, running during() at duringNs if given.
    CaptureSession::Result record(std::int32_t pid, std::int64_t untilNs, std::int64_t duringNs = 0,
                                  const std::function<void()>& during = {}, const std::string& microphone = "voice") {
        auto session = newSession();
        complete(loop, session->start(pid, microphone, std::nullopt));
        if (during) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, duringNs - monotonicNs())));
            during();
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, untilNs - monotonicNs())));
        return complete(loop, session->stop());
    }
    std::unique_ptr<CaptureSession> newSession() {
        return std::make_unique<CaptureSession>(loop, source, call, store, [](std::string) {},
                                                [this](double, double client) {
                                                    std::lock_guard lock(mutex);
                                                    clientLevels.emplace_back(monotonicNs(), client);
                                                });
    }

    // Where the bursts of a side land on the call's time line, in ms.
    std::vector<Burst> onTimeLine(const CaptureSession::Result& result, const char* side) {
        auto found = bursts(testing::readWav(store.directory(call.id) / (std::string(side) + ".wav")).samples);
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
        std::vector<double> errors;
        EXPECT_EQ(client.size(), clientPlayed.size());
        EXPECT_EQ(closer.size(), closerPlayed.size());
        for (std::size_t k = 0; k < std::min({client.size(), closer.size(), clientPlayed.size(), closerPlayed.size()}); ++k) {
            const double landed = byEnds ? client[k].endMs - closer[k].endMs : client[k].beginMs - closer[k].beginMs;
            const double played = static_cast<double>(clientPlayed[k] - closerPlayed[k]) / msNs;
            errors.push_back(std::abs(landed - played));
        }
        return errors;
    }

    void report(const char* scenario, const std::vector<double>& errors) {
        for (double e : errors) std::printf("  %.1f", e);
        std::printf("\n");
        ASSERT_FALSE(errors.empty());
        const double worst = *std::max_element(errors.begin(), errors.end());
        std::printf("alignment %s: median %.1f ms, worst %.1f ms over %zu bursts\n", scenario, median(errors), worst,
                    errors.size());
        EXPECT_LE(worst, 20.0) << scenario;
    }

    ManualLoop loop;
    testing::TempDir dir;
    CallStore store{dir.path()};
    Call call;
    DesktopAdapters adapters{SessionKind::x11, loop};
    CaptureSource& source = adapters.capture();
    std::vector<int> modules;
    pid_t microphonePlayer = -1;
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, double>> clientLevels;  // when reported, the level
};

TEST_F(PulseAlignment, BurstsOfStreamsKeptOpenLandTogether) {
    const std::int64_t base = monotonicNs() + 2500 * msNs;
    std::vector<std::int64_t> instants;
    for (int k = 0; k < burstCount; ++k) instants.push_back(base + k * 1000 * msNs);
    auto clientFile = dir.path() / "client-played", closerFile = dir.path() / "closer-played";
    startMicrophone(player("voice_sink", "open", 30, closerFile, instants));
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, player("call_sink", "open", 30, clientFile, instants));
    ASSERT_TRUE(app.shown());

    auto result = record(app.pid(), instants.back() + 700 * msNs);
    EXPECT_EQ(result.warnings, std::vector<std::string>{});
    report("streams kept open", alignmentErrors(onTimeLine(result, "client"), onTimeLine(result, "closer"),
                                                instantsIn(clientFile), instantsIn(closerFile), false));
}

// The closer's microphone hears the call's own sink: each burst, played once, must land at one
// instant on both tracks, whatever the players or the server say of when it played.
TEST_F(PulseAlignment, ASoundHeardOnBothSidesLandsAtOneInstant) {
    auto echo = testing::commandOutput("pactl load-module module-remap-source master=call_sink.monitor source_name=call_echo");
    ASSERT_FALSE(echo.empty());
    modules.push_back(std::stoi(echo));
    const std::int64_t base = monotonicNs() + 2500 * msNs;
    std::vector<std::int64_t> instants;
    for (int k = 0; k < burstCount; ++k) instants.push_back(base + k * 1000 * msNs);
    auto clientFile = dir.path() / "client-played";
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, player("call_sink", "open", 30, clientFile, instants));
    ASSERT_TRUE(app.shown());

    auto result = record(app.pid(), instants.back() + 700 * msNs, 0, {}, "call_echo");
    EXPECT_EQ(result.warnings, std::vector<std::string>{});
    const auto played = instantsIn(clientFile);
    report("one sound on both sides", alignmentErrors(onTimeLine(result, "client"), onTimeLine(result, "closer"),
                                                      played, played, false));
}

TEST_F(PulseAlignment, AStreamMovedToAnotherSinkStaysInPlace) {
    const std::int64_t base = monotonicNs() + 2500 * msNs;
    std::vector<std::int64_t> instants;
    for (int k = 0; k < burstCount; ++k) instants.push_back(base + k * 1000 * msNs);
    auto clientFile = dir.path() / "client-played", closerFile = dir.path() / "closer-played";
    startMicrophone(player("voice_sink", "open", 30, closerFile, instants));
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, player("call_sink", "open", 30, clientFile, instants));
    ASSERT_TRUE(app.shown());

    auto move = [] {
        // The calling application's one stream is the only one on its sink.
        auto sinks = testing::commandOutput("pactl list short sinks | awk '$2 == \"call_sink\" {print $1}'");
        auto input = testing::commandOutput("pactl list short sink-inputs | awk '$2 == " + sinks.substr(0, sinks.find('\n')) +
                         " {print $1}'");
        ASSERT_FALSE(input.empty());
        EXPECT_EQ(std::system(("pactl move-sink-input " + input.substr(0, input.find('\n')) + " call_sink_2").c_str()),
                  0);
    };
    auto result = record(app.pid(), instants.back() + 700 * msNs, instants[burstCount / 2] + 500 * msNs, move);
    EXPECT_EQ(result.warnings, std::vector<std::string>{});
    report("after a move to another sink",
           alignmentErrors(onTimeLine(result, "client"), onTimeLine(result, "closer"), instantsIn(clientFile),
                           instantsIn(closerFile), false));
}

// New short streams after silence, each of its own or with a second helper's joining it: each
// sound recorded whole, in its place, and none twice. The closer's microphone hears the call's own
// sink, so each sound's place is where the sink played it: on PipeWire a new stream's own timing
// reports cannot say that to within tens of milliseconds (the server takes several graph cycles of
// it at once as it starts).
class ShortStreams : public PulseAlignment {
protected:
    // firstMs: when the first helper's sounds start; joinedMs: the second helper's, 1.5 kHz.
    void check(const char* scenario, const std::vector<int>& firstMs, const std::vector<int>& joinedMs) {
        auto echo = testing::commandOutput("pactl load-module module-remap-source master=call_sink.monitor source_name=call_echo");
        ASSERT_FALSE(echo.empty());
        modules.push_back(std::stoi(echo));
        const std::int64_t base = monotonicNs() + 2500 * msNs;
        auto at = [&](const std::vector<int>& ms) {
            std::vector<std::int64_t> instants;
            for (int m : ms) instants.push_back(base + m * msNs);
            return instants;
        };
        const auto first = at(firstMs), joined = at(joinedMs);
        auto firstFile = dir.path() / "first-played", joinedFile = dir.path() / "joined-played";
        // Helpers of the application, each opening a stream per sound.
        std::vector<std::vector<std::string>> players{player("call_sink", "short", 200, firstFile, first)};
        if (!joined.empty()) players.push_back(player("call_sink", "short", 200, joinedFile, joined, 1500));
        std::string helpers;
        for (const auto& arguments : players) {
            for (const auto& argument : arguments) helpers += "'" + argument + "' ";
            helpers += "& ";
        }
        testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, {"/bin/sh", "-c", helpers + "wait"});
        ASSERT_TRUE(app.shown());

        auto result = record(app.pid(), first.back() + 1100 * msNs, 0, {}, "call_echo");
        EXPECT_EQ(result.warnings, std::vector<std::string>{});
        EXPECT_EQ(instantsIn(firstFile).size(), first.size());
        EXPECT_EQ(instantsIn(joinedFile).size(), joined.size());

        // The sink's own monitor, on the closer's track: what was really played, once.
        auto client = onTimeLine(result, "client"), heard = onTimeLine(result, "closer");
        ASSERT_EQ(heard.size(), first.size());  // a joining sound makes one with the one it joins
        ASSERT_EQ(client.size(), heard.size());
        const auto clientSamples = testing::readWav(store.directory(call.id) / "client.wav").samples,
                   heardSamples = testing::readWav(store.directory(call.id) / "closer.wav").samples;
        // The helpers' tones differ, so the power of overlapping sounds does not hang on their phases.
        auto power = [](const std::vector<std::int16_t>& samples, const Burst& burst, double offsetMs) {
            double sum = 0;
            std::size_t count = 0;
            for (auto i = static_cast<std::size_t>((burst.beginMs - offsetMs) * 16);
                 i < static_cast<std::size_t>((burst.endMs - offsetMs) * 16) && i < samples.size(); ++i, ++count)
                sum += double(samples[i]) * samples[i];
            return count ? sum / static_cast<double>(count) : 0;
        };
        const double clientOffset = static_cast<double>(result.offsets.at("client")),
                     heardOffset = static_cast<double>(result.offsets.at("closer"));
        for (std::size_t k = 0; k < client.size(); ++k) {
            const double recorded = client[k].endMs - client[k].beginMs, played = heard[k].endMs - heard[k].beginMs;
            std::printf("%s: sound %zu recorded %.1f ms, heard on the sink's monitor %.1f ms\n", scenario, k, recorded,
                        played);
            // A sound mixed twice lasts longer by whole buffers, or doubles in level.
            EXPECT_LT(recorded, played + 20) << "sound " << k << " longer than played: doubled";
            EXPECT_LT(power(clientSamples, client[k], clientOffset), 1.3 * power(heardSamples, heard[k], heardOffset))
                << "sound " << k << " louder than played: doubled";
            EXPECT_GE(recorded, played - 50) << "sound " << k << " lost more than its first 50 ms";
        }
        // The client's track misses the start of each new stream: its sounds are placed by their ends.
        const std::vector<std::int64_t> together(client.size(), 0);
        report(scenario, alignmentErrors(client, heard, together, together, true));
    }
};

TEST_F(ShortStreams, AfterSilenceAreRecordedWholeInPlaceAndOnce) {
    std::vector<int> sounds;
    for (int k = 0; k < burstCount; ++k) sounds.push_back(k * 1300);
    check("short streams after silence", sounds, {});
}

TEST_F(ShortStreams, TwoHelpersStartingTogetherAreBothRecorded) {
    std::vector<int> sounds, joining;
    for (int k = 0; k < burstCount; ++k) {
        sounds.push_back(k * 1300);
        joining.push_back(k * 1300 + 100);
    }
    check("two helpers starting together", sounds, joining);
}

// The client's level shows a sound soon after it is played and falls to zero soon after it ends,
// also when the application then plays no stream at all.
TEST_F(PulseAlignment, TheClientLevelFollowsTheSoundAndFallsToZeroWhenNothingPlays) {
    const std::int64_t base = monotonicNs() + 2500 * msNs;
    const std::vector<std::int64_t> instants{base, base + 1500 * msNs};
    auto clientFile = dir.path() / "client-played", closerFile = dir.path() / "closer-played";
    startMicrophone(player("voice_sink", "open", 30, closerFile, {base}));
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0,
                            player("call_sink", "short", 400, clientFile, instants));
    ASSERT_TRUE(app.shown());
    auto session = newSession();
    complete(loop, session->start(app.pid(), "voice", std::nullopt));
    // A sink nobody asked for a short latency renders up to two seconds ahead: the first sound
    // may be heard that late, and the second one waits for it.
    for (int i = 0; i < 200 && instantsIn(clientFile).size() < 2; ++i) std::this_thread::sleep_for(50ms);
    const auto played = instantsIn(clientFile);
    ASSERT_EQ(played.size(), 2u);
    std::this_thread::sleep_for(std::chrono::nanoseconds(played.back() + 1400 * msNs - monotonicNs()));
    complete(loop, session->stop());

    std::lock_guard lock(mutex);
    std::vector<double> rising, falling;
    for (std::size_t k = 0; k < played.size(); ++k) {
        const std::int64_t began = played[k], ended = began + 400 * msNs;
        const std::int64_t quietFrom = k == 0 ? 0 : played[k - 1] + 800 * msNs;
        const std::int64_t quietUntil = k + 1 < played.size() ? played[k + 1] : INT64_MAX;
        std::optional<std::int64_t> shown, gone;
        for (const auto& [when, level] : clientLevels) {
            if (when > quietFrom && when < began) {
                EXPECT_EQ(level, 0) << "a level before the sound";
            }
            if (when < began) continue;
            if (!shown && level > 0.1 && when < ended) shown = when;
            if (!gone && when > ended && level == 0) gone = when;
            if (when > ended + 450 * msNs && when < quietUntil) {
                EXPECT_EQ(level, 0) << "a level after it";
            }
        }
        ASSERT_TRUE(shown);
        ASSERT_TRUE(gone);
        rising.push_back(static_cast<double>(*shown - began) / msNs);
        falling.push_back(static_cast<double>(*gone - ended) / msNs);
    }
    std::printf("client level: shown %.0f and %.0f ms after the sound began, zero %.0f and %.0f ms after it ended "
                "(reports come every 200 ms)\n", rising[0], rising[1], falling[0], falling[1]);
    // The level lags the sound by at most 0.2 s, reported at most 0.2 s later; a little more for a busy machine.
    for (double delay : rising) EXPECT_LE(delay, 450);
    for (double delay : falling) EXPECT_LE(delay, 450);
}

}  // namespace
}  // namespace recorder
