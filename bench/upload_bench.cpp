// The upload body of a two-hour-class call (512 MiB): building it against cp of
// the same two tracks, and sending it to a loopback server.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "analysis_client/backend.h"
#include "async/manual_loop.h"
#include "model/call_store.h"
#include "tests/support/analysis_server.h"

// POSIX leaves the declaration of environ to the program; runCp() hands it on so that cp gets this
// process's environment.
extern char** environ;

namespace {

using namespace recorder;
using Clock = std::chrono::steady_clock;

constexpr std::uintmax_t closerBytes = 256 * 1024 * 1024;
// Both tracks and four more bytes make exactly the upload limit, the size UploadToLoopback checks
// for on arrival. With a limit of 512 MiB this is 268,435,452 bytes, four short of the closer's
// track.
constexpr std::uintmax_t clientBytes = Backend::maxUploadBytes - 4 - closerBytes;

std::filesystem::path benchDirectory() { return std::filesystem::temp_directory_path() / "recorder-bench-upload"; }

void writeTrack(const std::filesystem::path& path, std::uintmax_t size, unsigned seed) {
    // A file that already has the right size is kept as it is; its content is not compared.
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, '\0');
    for (std::uintmax_t written = 0; written < size; written += chunk.size()) {
        // The pattern repeats every 256 bytes, and the seed shifts it so that the two tracks
        // differ at every offset: the closer's starts with bytes 1 and 132, the client's with 2
        // and 133.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((written + i) * 131 + seed);
        // The last chunk is cut to what remains. The client's track takes 255 full chunks of 1 MiB
        // and then 1,048,572 bytes.
        out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(chunk.size(), size - written)));
    }
}

// The two tracks of one stored call, written once per process.
struct Tracks {
    CallStore store{benchDirectory() / "history"};
    Call call = Call::create("WhatsApp");
    std::filesystem::path closer, client;

    Tracks() {
        std::filesystem::create_directories(store.directory(call.id));
        closer = store.directory(call.id) / "closer.wav";
        client = store.directory(call.id) / "client.wav";
        writeTrack(closer, closerBytes, 1);
        writeTrack(client, clientBytes, 2);
    }
};

// Created on first use, so the large files are written before either benchmark starts its timing.
const Tracks& tracks() {
    static const Tracks instance;
    return instance;
}

// The second field of statm is the resident size in pages: 25,600 pages of 4,096 bytes give 100.
// The result is rounded down to whole MiB.
long residentMiB() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Samples the process's resident memory while a benchmark runs.
class PeakMemory {
public:
    PeakMemory() : sampler_([this] {
        while (!done_) {
            // Only this thread writes peak_, so the separate load and store cannot lose an update.
            // A peak shorter than the 5 ms pause can go unseen.
            peak_ = std::max(peak_.load(), residentMiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    ~PeakMemory() {
        // The flag has to be set before the join, or the sampler would never leave its loop.
        done_ = true;
        sampler_.join();
    }
    long peak() const { return peak_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    // Declared last so that it starts after done_ and peak_, which the thread uses at once, have
    // been initialised.
    std::thread sampler_;
};

// Returns the wall time in seconds from before the spawn until cp has exited, or 0 if it could not
// be started. The first argument is the program's name, as argv expects.
double runCp(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which outlive the child's start; the cast is
    // there because posix_spawn takes char* without const.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/cp", nullptr, nullptr, argv.data(), environ) != 0) return 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration builds the body, then lets /bin/cp copy the same two tracks;
// "vs_cp" is cp's time over payload()'s (1.0 = as fast as cp, higher = faster).
void BuildUploadBody(benchmark::State& state) {
    const auto& input = tracks();
    auto body = benchDirectory() / "body";
    auto copies = benchDirectory() / "cp";
    std::filesystem::create_directories(copies);
    double payloadSeconds = 0, cpSeconds = 0;
    // Taken before the first body is built, so the growth reported below leaves out what the
    // process already held.
    long baseline = residentMiB();
    PeakMemory memory;
    for (auto _ : state) {
        auto start = Clock::now();
        Backend::payload({input.closer, input.client}, body);
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Only payload() counts towards the benchmark's time; cp and the clearing up below stay
        // outside it.
        state.SetIterationTime(elapsed);
        payloadSeconds += elapsed;
        cpSeconds += runCp({"cp", input.closer.string(), input.client.string(), copies.string()});
        // Body and copies are removed so that each iteration creates its files anew instead of
        // overwriting old ones.
        std::filesystem::remove(body);
        std::filesystem::remove_all(copies);
        std::filesystem::create_directories(copies);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Backend::maxUploadBytes));
    state.counters["vs_cp"] = cpSeconds / payloadSeconds;
    state.counters["cp_MiB_per_s"] = static_cast<double>(state.iterations()) * (closerBytes + clientBytes) /
                                     (1024.0 * 1024.0) / cpSeconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(memory.peak());
    state.counters["rss_growth_MiB"] = static_cast<double>(memory.peak() - baseline);
}
BENCHMARK(BuildUploadBody)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Sets done only once the transcription has returned normally. The coroutine keeps references, so
// backend, input and done must live until it ends.
Task<void> transcribe(Backend& backend, const Tracks& input, bool& done) {
    co_await backend.transcribe(input.call, input.store);
    done = true;
}

// The whole transcription exchange: body file, then the upload to a server on 127.0.0.1.
void UploadToLoopback(benchmark::State& state) {
    const auto& input = tracks();
    testing::AnalysisServer server(false);
    server.answer("/v1/transcribe", {200, R"({"segments":[],"missing":[]})"});
    ManualLoop loop;
    long baseline = residentMiB();
    PeakMemory memory;
    for (auto _ : state) {
        Backend backend(loop, ServerConfig{server.endpoint(), "bench"}, Bundle{benchDirectory()});
        bool done = false;
        spawn(loop, transcribe(backend, input, done));
        // The task advances while the loop runs; after five minutes without a result the benchmark
        // is marked as failed.
        if (!loop.runUntil([&] { return done; }, std::chrono::minutes(5))) state.SkipWithError("no transcript");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Backend::maxUploadBytes));
    state.counters["peak_rss_MiB"] = static_cast<double>(memory.peak());
    state.counters["rss_growth_MiB"] = static_cast<double>(memory.peak() - baseline);
    auto received = server.received();
    // The emptiness test must come first, as back() needs an element. Only the last request's size
    // is compared.
    if (received.empty() || received.back().bodySize != Backend::maxUploadBytes)
        state.SkipWithError("body not received whole");
}
// Wall time is used because the exchange includes waiting, which this thread's CPU time would
// leave out.
BENCHMARK(UploadToLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
