// What the running application costs the machine: the real application, launched by WebKitWebDriver
// under the X and PulseAudio servers of scripts/with-services.sh, idle and then recording the test
// calling application, with 1 and with 1,000 analysed calls in its history. Reports the share of one
// core taken by the application and its web processes (their user and system time in /proc over the
// interval, so other load on the machine does not count), their memory, and how long the
// page takes to answer a one-line script call during the recording.
// The speech rows have the calling application speak French (espeak-ng) instead of a tone, with live
// captions off and on; with them on, the analysis server and its fake engine (four times real time)
// run in this process, outside the measured processes, and the row tells the rate of the captions'
// uploads against the speech's own 32 kB/s.
// Usage: recording_cpu_bench [--seconds=N] [--app=PATH] [benchmark flags]; each interval lasts 30 s unless
// told otherwise; --app measures another build of the application.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "analysis_server/wav_track.h"
#include "bench/analysed_call.h"
#include "model/call_store.h"
#include "tests/analysis_server/fake_engines.h"
#include "tests/analysis_server/running_analysis.h"
#include "tests/analysis_server/speech_fixture.h"
#include "tests/support/analysis_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/webdriver_client.h"

namespace {

using namespace recorder;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

int intervalSeconds = 30;
std::string application = RECORDER_APP;

// root and every process below it.
std::vector<testing::ProcessStat> tree(pid_t root) {
    auto all = testing::processStats();
    std::vector<testing::ProcessStat> found;
    std::vector<pid_t> parents{root};
    for (const auto& p : all)
        if (p.pid == root) found.push_back(p);
    for (std::size_t i = 0; i < parents.size(); ++i)
        for (const auto& p : all)
            if (p.parent == parents[i]) {
                found.push_back(p);
                parents.push_back(p.pid);
            }
    return found;
}

// The processes below root (the driver itself left out).
double cpuSecondsOf(pid_t root) {
    unsigned long long ticks = 0;
    for (const auto& p : tree(root))
        if (p.pid != root) ticks += p.ticks;
    return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

// What a process of the tree is: the application, its web process or its network process.
std::string kindOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(file, comm);
    if (comm.starts_with("WebKitWebProces")) return "web";
    if (comm.starts_with("WebKitNetwork")) return "network";
    return "app";
}

// Memory of the tree in MB (the driver itself left out), from each process's smaps_rollup: resident
// ("MB", in all and by kind of process), proportional ("PSS_MB": a page shared by n processes counts
// 1/n in each, so the libraries mapped in all three count once) and the resident pages that are not
// anonymous memory ("files_MB": the libraries' code and data, mostly, and shared memory).
std::map<std::string, double> memoryMegabytes(pid_t root) {
    std::map<std::string, double> megabytes{{"MB", 0},     {"MB_app", 0},   {"MB_web", 0},
                                            {"MB_network", 0}, {"PSS_MB", 0}, {"files_MB", 0}};
    for (const auto& p : tree(root)) {
        if (p.pid == root) continue;
        std::ifstream rollup("/proc/" + std::to_string(p.pid) + "/smaps_rollup");
        std::map<std::string, double> fields;
        for (std::string line; std::getline(rollup, line);)
            if (auto colon = line.find(':'); colon != std::string::npos)
                fields[line.substr(0, colon)] = std::atof(line.c_str() + colon + 1) / 1024;
        megabytes["MB"] += fields["Rss"];
        megabytes["MB_" + kindOf(p.pid)] += fields["Rss"];
        megabytes["PSS_MB"] += fields["Pss"];
        megabytes["files_MB"] += fields["Rss"] - fields["Anonymous"];
    }
    return megabytes;
}

void countMemory(benchmark::State& state, const std::string& prefix, pid_t root) {
    for (const auto& [name, mb] : memoryMegabytes(root)) state.counters[prefix + "_" + name] = mb;
}

pid_t launch(const std::vector<std::string>& arguments, const std::vector<std::pair<std::string, std::string>>& env,
             const std::filesystem::path& log) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        if (!log.empty()) {
            ::freopen(log.c_str(), "w", stdout);
            ::dup2(::fileno(stdout), 2);
        }
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// CPU shares of one core over one interval: the whole tree under root, and the application alone
// (root's child; its web processes are its own children).
struct Shares {
    double all = 0, application = 0, web = 0;
};

Shares coreShares(pid_t root) {
    auto kindTicks = [&](const std::string& kind) {
        double ticks = 0;
        for (const auto& p : tree(root))
            if (p.pid != root && kindOf(p.pid) == kind) ticks += double(p.ticks);
        return ticks / double(::sysconf(_SC_CLK_TCK));
    };
    const double before = cpuSecondsOf(root), applicationBefore = kindTicks("app"), webBefore = kindTicks("web");
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(intervalSeconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return {(cpuSecondsOf(root) - before) / wall, (kindTicks("app") - applicationBefore) / wall,
            (kindTicks("web") - webBefore) / wall};
}

// One interval's CPU shares and the memory at its end, as counters named after the phase.
void countInterval(benchmark::State& state, const std::string& phase, pid_t root) {
    const auto shares = coreShares(root);
    state.counters[phase + "_core_percent"] = 100 * shares.all;
    state.counters[phase + "_app_only_percent"] = 100 * shares.application;
    state.counters[phase + "_web_only_percent"] = 100 * shares.web;
    countMemory(state, phase, root);
}

constexpr const char* liveToken = "jeton-du-banc";
constexpr int speechRate = 16000;

// The client's sentences, 0.8 s apart, for `seconds`; the seconds of speech among them.
double writeSpeech(const std::filesystem::path& file, double seconds) {
    const auto& sentences = testing::callSentences();
    std::vector<testing::PlacedSentence> placed;
    double at = 0.5, speech = 0;
    for (std::size_t i = 0;; ++i) {
        const double length = double(testing::spokenSentence(sentences[i % sentences.size()]).size()) / speechRate;
        if (at + length > seconds) break;
        placed.push_back({at, sentences[i % sentences.size()]});
        speech += length;
        at += length + 0.8;
    }
    testing::writeAll(file, wavFile(testing::speechTrack(placed, seconds).samples));
    return speech;
}

// The analysis server the captions go to, in this process so that neither it nor its engine counts in
// the application's share; a server in front keeps what each request carried.
struct LiveServer {
    testing::FakeEngines engines;
    testing::RunningAnalysis analysis{engines.url(), liveToken};
    testing::AnalysisServer front;

    LiveServer() {
        std::vector<testing::FakeEngines::Known> known;
        for (const auto& sentence : testing::callSentences())
            known.push_back({double(testing::spokenSentence(sentence).size()) / speechRate, sentence});
        engines.hearAtSpeed(4, known);
        front.relay("/v1/live", analysis.endpoint());
    }

    // The /v1/live requests so far, and their bytes as sent: request line, headers and body.
    std::pair<std::size_t, double> liveRequests() const {
        std::size_t count = 0;
        double bytes = 0;
        for (const auto& r : front.received()) {
            if (r.path != "/v1/live") continue;
            ++count;
            bytes += double(r.method.size() + r.path.size() + std::string(" ? HTTP/1.1\r\n\r\n").size() + r.bodySize);
            for (const auto& [name, value] : r.query) bytes += double(name.size() + value.size() + 2);
            for (const auto& [name, value] : r.headers) bytes += double(name.size() + value.size() + 4);
        }
        return {count, bytes};
    }
};

void idleAndRecording(benchmark::State& state) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
        state.SkipWithError("needs the X and PulseAudio servers of scripts/with-services.sh");
        return;
    }
    if (!std::filesystem::exists(testing::webDriverProgram)) {
        state.SkipWithError("needs /usr/bin/WebKitWebDriver (Debian package webkit2gtk-driver)");
        return;
    }
    const int calls = static_cast<int>(state.range(0));
    const bool speech = state.range(1) != 0, captions = state.range(2) != 0;
    const auto home = std::filesystem::temp_directory_path() / ("recording_cpu_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / ".config");
    {
        CallStore store(home / ".local/share/Recorder Vantilmore");
        for (int n = 0; n < calls; ++n) store.save(bench::analysedCall(n));
    }
    std::unique_ptr<LiveServer> live;
    if (captions) {
        live = std::make_unique<LiveServer>();
        CallStore(home / ".local/share/Recorder Vantilmore").saveConfig({live->front.endpoint(), liveToken});
        std::filesystem::create_directories(home / ".config/recorder-vantilmore");
        testing::writeAll(home / ".config/recorder-vantilmore/preferences.ini", "[Recorder]\nliveCaptions=true\n");
    }
    // The speech lasts the recording's interval, from its start.
    double speechSeconds = 0;
    if (speech) speechSeconds = writeSpeech(home / "paroles.wav", intervalSeconds);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"NO_AT_BRIDGE", "1"}};

    for (auto _ : state) {
        std::vector<std::string> callingArguments{TEST_CALLING_APP, "--name", "whatsapp-test", "--tone", "440"};
        if (speech)
            callingArguments.insert(callingArguments.end(),
                                    {"--play", (home / "paroles.wav").string(), "--played", (home / "joue.txt").string()});
        pid_t callingApp = launch(callingArguments, {}, {});
        const int port = testing::freeLoopbackPort();
        testing::WebDriverProcess driverProcess(port, env, home / "driver.log");
        const pid_t driver = driverProcess.pid();
        testing::WebDriverSession session(port, 60s);
        auto finish = [&] {
            session.close();
            driverProcess.quit();
            end(callingApp);
        };
        const json capabilities = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", application}, {"args", {"--automation"}}}}}}}}};
        if (eventually([&] { return session.ready(); }, 10s)) session.open(capabilities);
        if (!session.opened()) {
            finish();
            state.SkipWithError("WebKitWebDriver did not open the application");
            break;
        }
        const std::string pid = std::to_string(callingApp);
        if (!eventually([&] { return session.script("return document.getElementById('target').value") == pid; },
                        30s)) {
            finish();
            state.SkipWithError("the calling application was not offered");
            break;
        }
        // Start-up work (loading the history, the first draw) is over before the idle interval.
        std::this_thread::sleep_for(5s);
        countInterval(state, "idle", driver);

        session.script("document.getElementById('start').click()");
        if (!eventually([&] { return session.script("return document.body.dataset.phase") == "recording"; }, 20s)) {
            finish();
            state.SkipWithError("the recording did not start");
            break;
        }
        std::this_thread::sleep_for(2s);
        if (speech) ::kill(callingApp, SIGUSR1);
        countInterval(state, "recording", driver);
        if (live) {
            // The last sentence's stretch is on its way once its pause has passed.
            eventually([&] { return std::filesystem::exists(home / "joue.txt"); }, 10s);
            std::this_thread::sleep_for(2s);
            const auto [requests, bytes] = live->liveRequests();
            state.counters["live_requests"] = double(requests);
            state.counters["live_upload_kB_per_s_of_speech"] = bytes / speechSeconds / 1000;
            state.counters["live_upload_per_speech_bit_rate"] = bytes / speechSeconds / (speechRate * 2);
            state.counters["live_engine_requests"] = double(live->engines.transcriptions().size());
        }
        std::vector<double> answers;
        for (int n = 0; n < 20; ++n) {
            auto asked = std::chrono::steady_clock::now();
            session.script("return 1");
            answers.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
            std::this_thread::sleep_for(100ms);
        }
        std::sort(answers.begin(), answers.end());
        state.counters["answer_ms_median"] = answers[answers.size() / 2];
        state.counters["answer_ms_max"] = answers.back();
        session.script("document.getElementById('stop').click()");
        eventually([&] { return session.script("return document.body.dataset.phase") == "idle"; }, 20s);
        finish();
    }
    std::filesystem::remove_all(home);
}

BENCHMARK(idleAndRecording)
    ->Name("RecordingCpu")
    ->ArgNames({"history_calls", "speech", "captions"})
    ->Args({1, 0, 0})
    ->Args({1000, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const bool seconds = std::strncmp(argv[i], "--seconds=", 10) == 0;
        const bool app = std::strncmp(argv[i], "--app=", 6) == 0;
        if (seconds || app) {
            if (seconds) intervalSeconds = std::max(1, std::atoi(argv[i] + 10));
            if (app) application = argv[i] + 6;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
