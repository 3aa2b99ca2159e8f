/*
 * Starts the driver as a child process, talks to it over local HTTP, and reads process parents and
 * CPU ticks from /proc. A session must be opened before commands mean anything: opening stores the
 * id that later commands put in their path, and closing clears it. Commands, scripts and the
 * opening itself pass through one sending function that reports failures; the readiness check and
 * the closing use the HTTP client directly and report nothing.
 */
#include "tests/support/webdriver_client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace recorder::testing {

using nlohmann::json;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One more question after the deadline: a condition that came true during the last sleep still
    // counts, and a limit of zero still asks once.
    return condition();
}

std::vector<ProcessStat> processStats() {
    std::vector<ProcessStat> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is then left out.
        if (!std::getline(stat, line)) continue;
        // The name in parentheses may hold spaces: the fields are read after its end.
        auto end = line.rfind(')');
        if (end == std::string::npos) continue;
        // Skips the parenthesis and the space after it. In "42 (a b) S 7 …", the first field read
        // is S as n = 3, then 7 as n = 4, the parent.
        std::istringstream fields(line.substr(end + 2));
        std::string field;
        ProcessStat process;
        process.pid = std::stoi(name);
        // Fields after the name: state(3) ppid(4) … utime(14) stime(15).
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 4) process.parent = std::stoi(field);
            if (n == 14 || n == 15) process.ticks += std::stoull(field);
        }
        all.push_back(process);
    }
    return all;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& process : processStats())
        if (process.parent == pid) children.push_back(process.pid);
    return children;
}

WebDriverProcess::WebDriverProcess(int port, const std::vector<std::pair<std::string, std::string>>& environment,
                                   const std::filesystem::path& log, const std::vector<std::string>& unset) {
    const auto portArgument = "--port=" + std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Removal comes before setting, so a name given in both lists ends up set. Both happen in
        // the child, which leaves the caller's own environment as it was.
        for (const auto& name : unset) ::unsetenv(name.c_str());
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        ::freopen(log.c_str(), "w", stdout);
        ::dup2(::fileno(stdout), 2);
        ::execl(webDriverProgram, webDriverProgram, portArgument.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

void WebDriverProcess::quit() {
    // Makes a second call harmless, as when the destructor follows an explicit quit. It also
    // covers a failed fork: kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

WebDriverSession::WebDriverSession(int port, std::chrono::seconds readTimeout) : client_("127.0.0.1", port) {
    client_.set_read_timeout(readTimeout);
    client_.set_connection_timeout(std::chrono::seconds(2));
}

bool WebDriverSession::ready() {
    auto result = client_.Get("/status");
    if (!result || result->status != 200) return false;
    // Parsing without exceptions: a malformed body gives a discarded value, which is not an
    // object, so the driver counts as not ready.
    auto answer = json::parse(result->body, nullptr, false);
    return answer.is_object() && answer["value"].is_object() && answer["value"].value("ready", false);
}

json WebDriverSession::open(const json& capabilities) {
    json value = send("POST", "/session", capabilities);
    // A refused or unanswered opening leaves the id empty, and opened() then stays false.
    id_ = value.is_object() ? value.value("sessionId", "") : "";
    return value;
}

json WebDriverSession::command(const std::string& method, const std::string& path, const json& body) {
    return send(method, "/session/" + id_ + path, body);
}

json WebDriverSession::script(const std::string& source) {
    return command("POST", "/execute/sync", {{"script", source}, {"args", json::array()}});
}

int WebDriverSession::close() {
    if (!opened()) return 0;
    auto deleted = client_.Delete("/session/" + id_);
    // Cleared whatever the answer, so a second close sends nothing and returns 0, as does a
    // request without an answer.
    id_.clear();
    return deleted ? deleted->status : 0;
}

json WebDriverSession::send(const std::string& method, const std::string& path, const json& body) {
    httplib::Result result = method == "GET"      ? client_.Get(path)
                             : method == "DELETE" ? client_.Delete(path)
                                                  : client_.Post(path, body.dump(), "application/json");
    if (!result) {
        if (onFailure) onFailure(method + " " + path + ": no answer");
        return {};
    }
    // The value is still returned after an error status, so a caller can read the error's details
    // in it.
    if (result->status != 200 && onFailure) onFailure(method + " " + path + ": " + result->body);
    json answer = json::parse(result->body, nullptr, false);
    return answer.is_object() ? answer["value"] : json();
}

}  // namespace recorder::testing
