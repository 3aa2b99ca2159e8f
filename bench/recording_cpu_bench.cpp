// What the running application costs the machine: the real application, launched by WebKitWebDriver
// under the X and PulseAudio servers of scripts/with-services.sh, idle and then recording the test
// calling application, with 1 and with 1,000 analysed calls in its history. Reports the share of one
// core taken by the application and its web processes (their user and system time in /proc over the
// interval, so other load on the machine does not count), their resident memory, and how long the
// page takes to answer a one-line script call during the recording.
// Usage: recording_cpu_bench [--seconds=N] [--app=PATH] [benchmark flags]; each interval lasts 30 s unless
// told otherwise; --app measures another build of the application.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/analysed_call.h"
#include "model/call_store.h"

namespace {

using namespace recorder;
using namespace std::chrono_literals;
using nlohmann::json;

int intervalSeconds = 30;
std::string application = RECORDER_APP;
constexpr const char* driverProgram = "/usr/bin/WebKitWebDriver";

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// pid, its parent and its CPU ticks (utime + stime) from /proc/pid/stat.
struct ProcessStat {
    pid_t pid = 0, parent = 0;
    unsigned long long ticks = 0;
};

std::vector<ProcessStat> processes() {
    std::vector<ProcessStat> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto end = line.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(line.substr(end + 2));
        std::string field;
        ProcessStat p;
        p.pid = std::stoi(name);
        // Fields after the name: state(3) ppid(4) … utime(14) stime(15).
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 4) p.parent = std::stoi(field);
            if (n == 14 || n == 15) p.ticks += std::stoull(field);
        }
        all.push_back(p);
    }
    return all;
}

// root and every process below it.
std::vector<ProcessStat> tree(pid_t root) {
    auto all = processes();
    std::vector<ProcessStat> found;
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

// Resident memory of the tree in MB, in all and by kind of process (the driver itself left out).
std::map<std::string, double> residentMegabytes(pid_t root) {
    std::map<std::string, double> megabytes{{"all", 0}, {"app", 0}, {"web", 0}, {"network", 0}};
    for (const auto& p : tree(root)) {
        if (p.pid == root) continue;
        std::ifstream status("/proc/" + std::to_string(p.pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) {
                const double mb = std::atof(line.c_str() + 6) / 1024;
                megabytes["all"] += mb;
                megabytes[kindOf(p.pid)] += mb;
            }
    }
    return megabytes;
}

void countMemory(benchmark::State& state, const std::string& prefix, pid_t root) {
    for (const auto& [kind, mb] : residentMegabytes(root))
        state.counters[prefix + (kind == "all" ? "_MB" : "_MB_" + kind)] = mb;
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

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    for (auto stop = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < stop;) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

class Session {
public:
    explicit Session(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(60s);
        client_.set_connection_timeout(2s);
    }
    bool ready() {
        auto result = client_.Get("/status");
        return result && result->status == 200 && json::parse(result->body)["value"].value("ready", false);
    }
    bool open(const std::string& binary) {
        json capabilities = {{"capabilities",
                              {{"alwaysMatch", {{"webkitgtk:browserOptions",
                                                 {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
        id_ = send("/session", capabilities).value("sessionId", "");
        return !id_.empty();
    }
    json script(const std::string& source) {
        return send("/session/" + id_ + "/execute/sync", {{"script", source}, {"args", json::array()}});
    }
    void close() {
        if (!id_.empty()) client_.Delete("/session/" + id_);
        id_.clear();
    }

private:
    json send(const std::string& path, const json& body) {
        auto result = client_.Post(path, body.dump(), "application/json");
        if (!result) return {};
        json answer = json::parse(result->body, nullptr, false);
        return answer.is_object() ? answer["value"] : json();
    }
    httplib::Client client_;
    std::string id_;
};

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

void idleAndRecording(benchmark::State& state) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) {
        state.SkipWithError("needs the X and PulseAudio servers of scripts/with-services.sh");
        return;
    }
    if (!std::filesystem::exists(driverProgram)) {
        state.SkipWithError("needs /usr/bin/WebKitWebDriver (Debian package webkit2gtk-driver)");
        return;
    }
    const int calls = static_cast<int>(state.range(0));
    const auto home = std::filesystem::temp_directory_path() / ("recording_cpu_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home / ".config");
    {
        CallStore store(home / ".local/share/Recorder Vantilmore");
        for (int n = 0; n < calls; ++n) store.save(bench::analysedCall(n));
    }
    const std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"NO_AT_BRIDGE", "1"}};

    for (auto _ : state) {
        pid_t callingApp = launch({TEST_CALLING_APP, "--name", "whatsapp-test", "--tone", "440"}, {}, {});
        const int port = freePort();
        pid_t driver = launch({driverProgram, "--port=" + std::to_string(port)}, env, home / "driver.log");
        Session session(port);
        auto finish = [&] {
            session.close();
            end(driver);
            end(callingApp);
        };
        if (!eventually([&] { return session.ready(); }, 10s) || !session.open(application)) {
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
        const auto idle = coreShares(driver);
        state.counters["idle_core_percent"] = 100 * idle.all;
        state.counters["idle_app_only_percent"] = 100 * idle.application;
        state.counters["idle_web_only_percent"] = 100 * idle.web;
        countMemory(state, "idle", driver);

        session.script("document.getElementById('start').click()");
        if (!eventually([&] { return session.script("return document.body.dataset.phase") == "recording"; }, 20s)) {
            finish();
            state.SkipWithError("the recording did not start");
            break;
        }
        std::this_thread::sleep_for(2s);
        const auto recording = coreShares(driver);
        state.counters["recording_core_percent"] = 100 * recording.all;
        state.counters["recording_app_only_percent"] = 100 * recording.application;
        state.counters["recording_web_only_percent"] = 100 * recording.web;
        countMemory(state, "recording", driver);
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

BENCHMARK(idleAndRecording)->Name("RecordingCpu/history_calls")->Arg(1)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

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
