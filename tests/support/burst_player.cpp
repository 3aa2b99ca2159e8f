// Plays bursts of a tone (1 kHz unless --frequency says otherwise) into a sink at given instants of the monotonic clock and writes into FILE,
// one line each, the instant (ns) the sound server says each burst began to play.
//
//   burst_player --sink NAME --out FILE --length-ms 30 --mode open|short AT_NS...
//
// open: one stream kept open, silence between the bursts, as during a call;
// short: a new stream for each burst, started with the sound itself, as for a notification.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int rate = 48000;
constexpr int block = 480;  // 10 ms

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void sleepUntil(std::int64_t ns) {
    timespec when{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) != 0) {
    }
}

pa_simple* openStream(const std::string& sink) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // Short, so the server's estimate of when a written sample plays stays close.
    attributes.tlength = 4 * block * sizeof(float);
    attributes.prebuf = block * sizeof(float);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "burst_player", PA_STREAM_PLAYBACK, sink.c_str(), "burst", &spec,
                                      nullptr, &attributes, &error);
    if (!stream) std::fprintf(stderr, "burst_player: %s\n", pa_strerror(error));
    return stream;
}

// When the next sample written would play.
std::int64_t nextPlayNs(pa_simple* stream) {
    int error = 0;
    pa_usec_t latency = pa_simple_get_latency(stream, &error);
    return monotonicNs() + static_cast<std::int64_t>(latency) * 1000;
}

double frequency = 1000;

float tone(std::int64_t n) { return 0.5f * static_cast<float>(std::sin(2 * M_PI * frequency * double(n) / rate)); }

}  // namespace

int main(int argc, char** argv) {
    std::string sink, mode = "open", out;
    std::int64_t length = 30 * rate / 1000;
    std::vector<std::int64_t> instants;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sink") == 0 && i + 1 < argc) sink = argv[++i];
        else if (std::strcmp(argv[i], "--frequency") == 0 && i + 1 < argc) frequency = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) out = argv[++i];
        else if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) mode = argv[++i];
        else if (std::strcmp(argv[i], "--length-ms") == 0 && i + 1 < argc) length = std::atoll(argv[++i]) * rate / 1000;
        else instants.push_back(std::atoll(argv[i]));
    }
    FILE* report = std::fopen(out.c_str(), "w");
    if (!report) return 2;
    std::setvbuf(report, nullptr, _IOLBF, 0);
    std::vector<float> samples(block);

    if (mode == "short") {
        for (std::int64_t at : instants) {
            sleepUntil(at);
            pa_simple* stream = openStream(sink);
            if (!stream) return 1;
            for (std::int64_t n = 0; n < length; n += block) {
                for (int i = 0; i < block; ++i) samples[i] = n + i < length ? tone(n + i) : 0.f;
                pa_simple_write(stream, samples.data(), samples.size() * sizeof(float), nullptr);
            }
            // The end of what was written plays after the latency; the burst began its length earlier.
            const std::int64_t end = nextPlayNs(stream);
            const std::int64_t written = (length + block - 1) / block * block;
            std::fprintf(report, "%lld\n", static_cast<long long>(end - written * 1'000'000'000 / rate));
            pa_simple_drain(stream, nullptr);
            pa_simple_free(stream);
        }
        return 0;
    }

    pa_simple* stream = openStream(sink);
    if (!stream) return 1;
    std::size_t next = 0;
    std::int64_t played = -1;  // samples of the current burst already written; -1: none playing
    const std::int64_t last = instants.empty() ? 0 : instants.back() + 500'000'000;
    for (;;) {
        const std::int64_t playNs = nextPlayNs(stream);
        if (playNs > last) break;
        for (int i = 0; i < block; ++i) {
            const std::int64_t sampleNs = playNs + std::int64_t{i} * 1'000'000'000 / rate;
            if (played < 0 && next < instants.size() && sampleNs >= instants[next]) {
                std::fprintf(report, "%lld\n", static_cast<long long>(sampleNs));
                ++next;
                played = 0;
            }
            samples[i] = played >= 0 ? tone(played) : 0.f;
            if (played >= 0 && ++played >= length) played = -1;
        }
        pa_simple_write(stream, samples.data(), samples.size() * sizeof(float), nullptr);
    }
    pa_simple_drain(stream, nullptr);
    pa_simple_free(stream);
    return 0;
}
