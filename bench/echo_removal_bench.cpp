// The client's echo taken out of the closer's track, WebRTC's canceller beside speexdsp's.
//
// - echo_erle/<canceller>/<delay ms>/<attenuation dB>/<noise>: the speech
//   fixtures of the tests (two voices through a room, noise at -50 dBFS, or none
//   with noise_dBFS:0). erle_dB is the echo return loss enhancement while the
//   client speaks alone (input energy over output energy); with noise it cannot
//   pass noise_ceiling_dB, the input's energy over the noise's alone there.
//   closer_loss_dB and double_talk_loss_dB: what the closer's own words lose,
//   alone and under the client's.
// - echo_removal/<canceller>: ten minutes of those calls end to end; x_realtime
//   is audio seconds per second of this thread's CPU time (a two-hour call needs
//   200), anon_growth_kB how much anonymous memory grew while it streamed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <string>

#include "analysis_server/echo_removal.h"
#include "analysis_server/webrtc_echo_canceller.h"
#include "bench/speex_echo_canceller.h"
#include "tests/analysis_server/speech_fixture.h"

namespace recorder {
namespace {

PcmTrack trackOf(const std::vector<std::int16_t>& samples) {
    return PcmTrack(reinterpret_cast<const unsigned char*>(samples.data()), samples.size());
}

EchoCancellerMaker canceller(int which) { return which == 0 ? EchoCancellerMaker(webrtcEchoCanceller) : speexEchoCanceller; }

double energy(const std::vector<std::int16_t>& samples, std::pair<std::int64_t, std::int64_t> ms) {
    double sum = 0;
    for (auto i = std::size_t(ms.first * trackRate / 1000); i < std::size_t(ms.second * trackRate / 1000) && i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    return sum;
}

double decibels(double ratio) { return 10 * std::log10(ratio); }

std::vector<std::int16_t> cleaned(const testing::EchoCall& call, EchoCanceller& echo) {
    const PcmTrack closer = trackOf(call.closer), client = trackOf(call.client);
    const auto path = findEchoPath(closer, client, 0, call.clientOffsetMs);
    std::vector<std::int16_t> out;
    removeEcho(closer, client, path, echo, [&](std::span<const std::int16_t> s) { out.insert(out.end(), s.begin(), s.end()); });
    return out;
}

void echo_erle(benchmark::State& state) {
    const double noise = -double(state.range(3));
    const auto call = testing::echoCall(int(state.range(1)), -double(state.range(2)), true, noise);
    std::vector<std::int16_t> out;
    for (auto _ : state) {
        auto echo = canceller(int(state.range(0)))();
        out = cleaned(call, *echo);
    }
    state.counters["erle_dB"] = decibels(energy(call.closer, call.clientAlone) / (energy(out, call.clientAlone) + 1));
    state.counters["closer_loss_dB"] = decibels(energy(call.closer, call.closerAlone) / energy(out, call.closerAlone));
    state.counters["double_talk_loss_dB"] = decibels(energy(call.closer, call.bothCloser) / energy(out, call.bothCloser));
    if (noise < 0) {
        const double noiseEnergy = std::pow(32768.0 * std::pow(10.0, noise / 20.0), 2) *
                                   double(call.clientAlone.second - call.clientAlone.first) * trackRate / 1000;
        state.counters["noise_ceiling_dB"] = decibels(energy(call.closer, call.clientAlone) / noiseEnergy);
    }
}
BENCHMARK(echo_erle)
    ->ArgNames({"speex", "delay_ms", "attenuation_dB", "noise_dBFS"})
    ->ArgsProduct({{0, 1}, {30, 120, 250}, {6, 12, 20}, {50, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

long anonKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    return 0;
}

void echo_removal(benchmark::State& state) {
    // The fixture's call again and again; the client's track padded to the
    // same period so that both stay on one time line.
    const auto call = testing::echoCall(120, -12);
    const std::size_t period = call.closer.size(), repeats = 600 * trackRate / period;
    std::vector<std::int16_t> closer, client;
    for (std::size_t i = 0; i < repeats; ++i) {
        closer.insert(closer.end(), call.closer.begin(), call.closer.end());
        client.insert(client.end(), call.client.begin(), call.client.end());
        client.resize(closer.size(), 0);
    }
    const PcmTrack near = trackOf(closer), far = trackOf(client);
    long growth = 0;
    for (auto _ : state) {
        const long before = anonKb();
        long peak = before;
        std::size_t blocks = 0;
        auto echo = canceller(int(state.range(0)))();
        const auto path = findEchoPath(near, far, 0, call.clientOffsetMs);
        removeEcho(near, far, path, *echo, [&](std::span<const std::int16_t> s) {
            benchmark::DoNotOptimize(s.data());
            if (++blocks % 256 == 0) peak = std::max(peak, anonKb());
        });
        growth = peak - before;
    }
    const double seconds = double(closer.size()) / trackRate;
    state.counters["x_realtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["anon_growth_kB"] = double(growth);
}
BENCHMARK(echo_removal)->ArgName("speex")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace recorder

BENCHMARK_MAIN();
