// The analysis server's own work beside the engines' work, and its memory while
// an upload body arrives.
//
// - two_hour_call: both sides of a two-hour call (each speaking about half the
//   time) go through speech regions, chunking, WAV building, answer reading and
//   merging, with an engine that answers at once. The counter overhead_pct sets
//   that time against a fast engine: a GPU whisper at 100 × real time on the
//   speech actually sent (faster-whisper large-v3 on one recent GPU does about that);
//   it must stay under 2. With echo:1 the closer's track goes through echo
//   removal first (forced: these tracks hold no echo to find).
// - receive_512_MiB: a 512 MiB body sent to the real HTTP server on 127.0.0.1;
//   rss_growth_kB is how much its peak resident memory grew meanwhile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "analysis_server/analysis.h"
#include "analysis_server/httplib_analysis_server.h"
#include "analysis_server/speech_chunks.h"
#include "analysis_server/wav_track.h"
#include "analysis_server/webrtc_echo_canceller.h"
#include "model/atomic_file.h"

namespace recorder {
namespace {

constexpr double fastEngineRealTime = 100.0;

// Voice-like bursts of 2 to 6 s (harmonics of a wavering pitch, syllable-rate
// swell) between pauses of 1 to 4 s that carry a faint hiss.
std::vector<std::int16_t> talkingTrack(double seconds, std::uint32_t seed) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * trackRate));
    std::uint32_t state = seed;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    std::size_t at = 0;
    bool talking = seed % 2 == 0;
    while (at < samples.size()) {
        const double length = talking ? 2.0 + (next() % 4000) / 1000.0 : 1.0 + (next() % 3000) / 1000.0;
        const std::size_t end = std::min(samples.size(), at + static_cast<std::size_t>(length * trackRate));
        const double pitch = 110.0 + next() % 100;
        for (std::size_t i = at; i < end; ++i) {
            const double t = double(i - at) / trackRate;
            double v = (next() >> 27) - 16.0;
            if (talking) {
                const double f = pitch * (1 + 0.05 * std::sin(2 * M_PI * 0.7 * t));
                v += 6000 * (0.5 + 0.5 * std::sin(2 * M_PI * 4 * t)) *
                     (std::sin(2 * M_PI * f * t) + 0.5 * std::sin(4 * M_PI * f * t) + 0.3 * std::sin(6 * M_PI * f * t));
            }
            samples[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
        }
        at = end;
        talking = !talking;
    }
    return samples;
}

// Answers each chunk at once with a segment every five seconds of it.
class InstantEngine final : public TranscriptionEngine {
public:
    std::string transcribe(const std::string& wav, double seconds) override {
        sent += seconds;
        (void)wav;
        std::string body = R"({"language":"fr","segments":[)";
        for (double t = 0; t < seconds; t += 5.0) {
            if (t > 0) body += ",";
            body += R"({"start":)" + std::to_string(t) + R"(,"end":)" + std::to_string(std::min(seconds, t + 4.5)) +
                    R"(,"text":" Une phrase entendue.","avg_logprob":-0.2,"no_speech_prob":0.01})";
        }
        return body + "]}";
    }
    bool answers() override { return true; }
    double sent = 0;
};

// A body file mapped like the server maps the ones it receives.
struct MappedBody {
    explicit MappedBody(const std::string& bytes) {
        path = std::filesystem::temp_directory_path() / "analysis-bench-body";
        writeAtomically(path, bytes, 0600);
        fd = ::open(path.c_str(), O_RDONLY);
        size = bytes.size();
        data = static_cast<unsigned char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    }
    ~MappedBody() {
        ::munmap(data, size);
        ::close(fd);
        std::filesystem::remove(path);
    }
    std::filesystem::path path;
    int fd = -1;
    std::size_t size = 0;
    unsigned char* data = nullptr;
};

void two_hour_call(benchmark::State& state) {
    const double seconds = 2 * 3600;
    std::string body;
    {
        const std::string closer = wavFile(talkingTrack(seconds, 2)), client = wavFile(talkingTrack(seconds, 7));
        const auto n = static_cast<std::uint32_t>(closer.size());
        body = std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + closer + client;
    }
    MappedBody mapped(body);
    body.clear();
    body.shrink_to_fit();
    double sent = 0, segments = 0, elapsed = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        InstantEngine engine;
        EchoRemoval echo;
        if (state.range(0)) echo = {EchoSetting::on, webrtcEchoCanceller};
        Analysis analysis(&engine, nullptr, 8192, echo);
        auto transcript = analysis.transcribe({mapped.data, mapped.size}, {{Side::closer, 0}, {Side::client, 0}}).transcript;
        benchmark::DoNotOptimize(transcript);
        sent = engine.sent;
        segments = double(transcript.segments.size());
        elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["speech_sent_s"] = sent;
    state.counters["segments"] = segments;
    state.counters["fast_engine_s"] = sent / fastEngineRealTime;
    state.counters["overhead_pct"] = 100.0 * (elapsed / double(state.iterations())) / (sent / fastEngineRealTime);
}
BENCHMARK(two_hour_call)->ArgName("echo")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The process's peak resident memory since the last reset (VmHWM), in kB.
long peakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Starts a new peak from the present resident memory (Linux ≥ 4.0).
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void receive_512_MiB(benchmark::State& state) {
    Analysis analysis(nullptr, nullptr, 8192);
    HttplibAnalysisServer server(analysis, "jeton-de-banc");
    const int port = server.bind("127.0.0.1", 0);
    std::thread serving([&] { server.serve(); });
    while (!server.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const std::size_t total = 536'870'912;
    const std::size_t wavSize = total - 4;
    std::string head{char(wavSize >> 24), char(wavSize >> 16), char(wavSize >> 8), char(wavSize)};
    const std::string header = wavFile({});
    std::string wavHead = header;
    // Sizes of a WAV that runs to the end of the body.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) wavHead[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(4, static_cast<std::uint32_t>(wavSize - 8));
    put32(40, static_cast<std::uint32_t>(wavSize - 44));
    head += wavHead;
    const std::string block(256 * 1024, '\x01');

    long growth = 0;
    for (auto _ : state) {
        resetPeakRss();
        const long before = peakRssKb();
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(300, 0);
        client.set_write_timeout(300, 0);
        auto result = client.Post(
            "/v1/transcribe?closer=0&client=0&format=wav", {{"Authorization", "Bearer jeton-de-banc"}}, total,
            [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset < head.size()) sink.write(head.data() + offset, std::min(length, head.size() - offset));
                else sink.write(block.data(), std::min({length, block.size(), total - offset}));
                return true;
            },
            "application/octet-stream");
        // No engine is configured: the body is read whole and its tracks checked, then 503.
        if (!result || result->status != 503) state.SkipWithError("the upload was not received whole");
        growth = peakRssKb() - before;
    }
    state.counters["rss_growth_kB"] = double(growth);
    state.counters["max_rss_MB"] = double(peakRssKb()) / 1024;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    server.stop();
    serving.join();
}
BENCHMARK(receive_512_MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace recorder

BENCHMARK_MAIN();
