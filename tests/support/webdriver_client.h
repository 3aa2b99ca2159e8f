#pragma once

// WebKitWebDriver from a test or a benchmark: the driver as a child process, the few WebDriver
// commands they send, and what /proc says of the processes it launches.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace recorder::testing {

inline constexpr const char* webDriverProgram = "/usr/bin/WebKitWebDriver";

// Asks condition every 100 ms until it holds or the limit has passed; its last answer.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A process as /proc/<pid>/stat gives it: its parent and its CPU ticks (utime + stime).
struct ProcessStat {
    pid_t pid = 0, parent = 0;
    unsigned long long ticks = 0;
};
std::vector<ProcessStat> processStats();

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid);

// WebKitWebDriver as a child process. The application it launches inherits its environment:
// the variables given are set, those named in unset removed. Its output goes to log.
class WebDriverProcess {
public:
    WebDriverProcess(int port, const std::vector<std::pair<std::string, std::string>>& environment,
                     const std::filesystem::path& log, const std::vector<std::string>& unset = {});
    ~WebDriverProcess() { quit(); }
    WebDriverProcess(const WebDriverProcess&) = delete;
    WebDriverProcess& operator=(const WebDriverProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Ends the driver (SIGTERM) and waits for it.
    void quit();

private:
    pid_t pid_ = -1;
};

// One WebDriver session, each command answered as its "value". A command that gets no answer,
// or another status than 200, is told to onFailure when set (a test makes it a failure).
class WebDriverSession {
public:
    explicit WebDriverSession(int port, std::chrono::seconds readTimeout = std::chrono::seconds(30));

    std::function<void(const std::string&)> onFailure;

    bool ready();
    nlohmann::json open(const nlohmann::json& capabilities);
    bool opened() const { return !id_.empty(); }
    nlohmann::json command(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nlohmann::json::object());
    nlohmann::json script(const std::string& source);
    // Ends the session, which closes the application's window; the HTTP status of the answer.
    int close();

private:
    nlohmann::json send(const std::string& method, const std::string& path, const nlohmann::json& body);

    httplib::Client client_;
    std::string id_;
};

}  // namespace recorder::testing
