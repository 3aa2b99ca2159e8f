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
// - team_of_20: the server program, in a process of its own, with two engines
//   that each hear one request at a time at 50 × real time; 20 sellers upload a
//   10-minute call each at the same moment. ideal_pct sets the total time
//   against all the audio the engines heard divided by their two speeds (it must
//   stay under 115); worst_over_median is the longest seller's wait over the
//   median one (under 2); rss_growth_MB the server's peak resident memory growth
//   over the run (under 100).
// - seller_beside_200_slow_connections: the server program with one engine at 100 × real
//   time; a seller uploads a one-minute call, first alone, then while 200 connections from ten
//   other addresses send their headers a line a second (any the server cuts off is opened
//   again, so 200 stay open). slow_over_alone, the median answer time with them over the median
//   without, must stay under 2.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <signal.h>
#include <sys/wait.h>
#include <thread>

#include "analysis_server/access_token.h"

#include "analysis_server/analysis.h"
#include "analysis_server/httplib_analysis_server.h"
#include "analysis_server/speech_chunks.h"
#include "analysis_server/wav_track.h"
#include "analysis_server/webrtc_echo_canceller.h"
#include "model/atomic_file.h"
#include "tests/support/loopback_sockets.h"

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

// A speech-to-text engine that hears one request at a time, at `speed` × real time.
class PacedEngine {
public:
    explicit PacedEngine(double speed) : speed_(speed) {
        server_.Post("/v1/audio/transcriptions", [this](const httplib::Request& request, httplib::Response& response) {
            const auto& wav = request.get_file_value("file").content;
            const double seconds = double(wav.size() - 44) / (2.0 * trackRate);
            {
                std::lock_guard lock(busy_);
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds / speed_));
                heard += seconds;
            }
            nlohmann::json segments = nlohmann::json::array();
            for (double t = 0; t < seconds; t += 5.0)
                segments.push_back({{"start", t}, {"end", std::min(seconds, t + 4.5)}, {"text", " Une phrase."},
                                    {"avg_logprob", -0.2}, {"no_speech_prob", 0.01}});
            response.set_content(nlohmann::json{{"language", "fr"}, {"segments", segments}}.dump(), "application/json");
        });
        port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PacedEngine() {
        server_.stop();
        thread_.join();
    }
    int port = 0;
    double heard = 0;

private:
    double speed_;
    std::mutex busy_;
    httplib::Server server_;
    std::thread thread_;
};

long statusKb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

// A port free now, its socket closed again (httplib's would stay listening beside the server's).
// The server program with the settings given, in a process of its own; back once it answers on `port`.
pid_t startServerProgram(const std::filesystem::path& settings, int port, const std::string& token) {
    const pid_t server = ::fork();
    if (server == 0) {
        ::execl(SERVER_PROGRAM, SERVER_PROGRAM, "--config", settings.c_str(), nullptr);
        std::_Exit(127);
    }
    httplib::Client probe("127.0.0.1", port);
    for (int i = 0; i < 500; ++i) {
        auto health = probe.Get("/health", {{"Authorization", "Bearer " + token}});
        if (health && health->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server;
}

void team_of_20(benchmark::State& state) {
    constexpr int sellers = 20;
    constexpr double callSeconds = 600, engineSpeed = 50;
    PacedEngine first(engineSpeed), second(engineSpeed);
    const auto folder = std::filesystem::temp_directory_path() / ("recorder-team-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const int port = testing::freeLoopbackPort();
    writeAtomically(folder / "serveur.ini",
                    "[serveur]\necoute = 127.0.0.1:" + std::to_string(port) + "\n[transcription]\nurl = http://127.0.0.1:" +
                        std::to_string(first.port) + ", http://127.0.0.1:" + std::to_string(second.port) +
                        "\n[coaching]\nurl =\n[analyse]\nannulation_echo = non\n",
                    0600);
    const std::string token = ensureAccessToken(folder / ".recorder-token");
    std::vector<std::string> bodies;
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
        const std::string closer = wavFile(talkingTrack(callSeconds, 2 * seed)), client = wavFile(talkingTrack(callSeconds, 2 * seed + 1));
        const auto n = static_cast<std::uint32_t>(closer.size());
        bodies.push_back(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + closer + client);
    }
    for (auto _ : state) {
        const pid_t server = startServerProgram(folder / "serveur.ini", port, token);
        const long rssBefore = statusKb(server, "VmRSS:");
        // Where the growth lies: heap and stacks (anonymous), mapped files, shared memory (tmpfs).
        const long anonBefore = statusKb(server, "RssAnon:"), fileBefore = statusKb(server, "RssFile:"),
                   shmemBefore = statusKb(server, "RssShmem:");
        long anonPeak = anonBefore, filePeak = fileBefore, shmemPeak = shmemBefore;
        std::atomic<bool> done = false;
        std::thread sampling([&] {
            while (!done) {
                anonPeak = std::max(anonPeak, statusKb(server, "RssAnon:"));
                filePeak = std::max(filePeak, statusKb(server, "RssFile:"));
                shmemPeak = std::max(shmemPeak, statusKb(server, "RssShmem:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto started = std::chrono::steady_clock::now();
        std::vector<double> waits(sellers, 0);
        std::vector<int> statuses(sellers, 0);
        std::vector<std::thread> uploads;
        for (int seller = 0; seller < sellers; ++seller)
            uploads.emplace_back([&, seller] {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(3600, 0);
                client.set_write_timeout(600, 0);
                auto result = client.Post("/v1/transcribe?closer=0&client=0&format=wav", {{"Authorization", "Bearer " + token}},
                                          bodies[seller % bodies.size()], "application/octet-stream");
                statuses[seller] = result ? result->status : 0;
                waits[seller] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            });
        for (auto& upload : uploads) upload.join();
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long peak = statusKb(server, "VmHWM:");
        done = true;
        sampling.join();
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        if (std::count(statuses.begin(), statuses.end(), 200) != sellers) state.SkipWithError("a call did not complete");
        std::sort(waits.begin(), waits.end());
        const double median = (waits[sellers / 2 - 1] + waits[sellers / 2]) / 2;
        const double ideal = (first.heard + second.heard) / (2 * engineSpeed);
        state.counters["total_s"] = total;
        state.counters["ideal_s"] = ideal;
        state.counters["ideal_pct"] = 100 * total / ideal;
        state.counters["heard_s"] = first.heard + second.heard;
        state.counters["engine_share"] = first.heard / (first.heard + second.heard);
        state.counters["median_wait_s"] = median;
        state.counters["worst_wait_s"] = waits.back();
        state.counters["worst_over_median"] = waits.back() / median;
        state.counters["rss_growth_MB"] = double(peak - rssBefore) / 1024;
        state.counters["anon_growth_MB"] = double(anonPeak - anonBefore) / 1024;
        state.counters["file_growth_MB"] = double(filePeak - fileBefore) / 1024;
        state.counters["shmem_growth_MB"] = double(shmemPeak - shmemBefore) / 1024;
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(team_of_20)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Connections that each send a header line a second and never end the header. One the server
// answers or closes (its header deadline) is opened again.
class SlowClients {
public:
    SlowClients(int count, int port) : port_(port) {
        for (int i = 0; i < count; ++i) open(i);
        thread_ = std::thread([this] {
            for (int line = 0; running_; ++line) {
                for (std::size_t i = 0; i < fds_.size(); ++i) {
                    char answer[512];
                    // Anything read back is the server's 408 (or its close): this one is done.
                    if (::recv(fds_[i], answer, sizeof answer, MSG_DONTWAIT) >= 0) {
                        ::close(fds_[i]);
                        open(i);
                        ++reopened;
                        continue;
                    }
                    const std::string text = "X-Ligne-" + std::to_string(line) + ": lente\r\n";
                    ::send(fds_[i], text.data(), text.size(), MSG_NOSIGNAL);
                }
                for (int tenth = 0; tenth < 10 && running_; ++tenth) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~SlowClients() {
        running_ = false;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    std::atomic<int> reopened = 0;
    std::atomic<int> failed = 0;

private:
    void open(std::size_t i) {
        const int fd = testing::connectFrom("127.0.0." + std::to_string(10 + i % 10), port_);
        if (fd < 0) ++failed;
        else ::send(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", 40, MSG_NOSIGNAL);
        if (i < fds_.size()) fds_[i] = fd;
        else fds_.push_back(fd);
    }
    int port_;
    std::vector<int> fds_;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

void seller_beside_200_slow_connections(benchmark::State& state) {
    constexpr int slowConnections = 200, uploads = 7;
    PacedEngine engine(fastEngineRealTime);
    const auto folder = std::filesystem::temp_directory_path() / ("recorder-slow-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const int port = testing::freeLoopbackPort();
    writeAtomically(folder / "serveur.ini",
                    "[serveur]\necoute = 127.0.0.1:" + std::to_string(port) + "\n[transcription]\nurl = http://127.0.0.1:" +
                        std::to_string(engine.port) + "\n[coaching]\nurl =\n[analyse]\nannulation_echo = non\n",
                    0600);
    const std::string token = ensureAccessToken(folder / ".recorder-token");
    const std::string closer = wavFile(talkingTrack(60, 4)), client = wavFile(talkingTrack(60, 5));
    const auto n = static_cast<std::uint32_t>(closer.size());
    const std::string body = std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + closer + client;

    // The median of a few uploads' answer times, in ms; 0 when one fails.
    auto medianAnswerMs = [&] {
        std::vector<double> times;
        for (int i = 0; i < uploads; ++i) {
            httplib::Client seller("127.0.0.1", port);
            seller.set_read_timeout(60, 0);
            const auto asked = std::chrono::steady_clock::now();
            auto result = seller.Post("/v1/transcribe?closer=0&client=0&format=wav", {{"Authorization", "Bearer " + token}},
                                      body, "application/octet-stream");
            if (!result || result->status != 200) return 0.0;
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };

    for (auto _ : state) {
        const pid_t server = startServerProgram(folder / "serveur.ini", port, token);
        const double alone = medianAnswerMs();
        double beside = 0;
        int reopened = 0, failed = 0;
        {
            SlowClients slow(slowConnections, port);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            beside = medianAnswerMs();
            reopened = slow.reopened;
            failed = slow.failed;
        }
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        if (alone == 0 || beside == 0) state.SkipWithError("an upload was not answered");
        if (failed) state.SkipWithError("a slow connection could not be opened");
        state.counters["alone_ms"] = alone;
        state.counters["slow_ms"] = beside;
        state.counters["slow_over_alone"] = beside / alone;
        state.counters["slow_reopened"] = reopened;
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(seller_beside_200_slow_connections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace recorder

BENCHMARK_MAIN();
