// The real application driven through WebKitWebDriver: its page records a call
// of the test calling application and shows the insights of a local analysis
// server, under the X server and PulseAudio daemon of scripts/with-services.sh.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/analysis_server.h"
#include "tests/support/calling_app.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* driverProgram = "/usr/bin/WebKitWebDriver";
constexpr const char* elementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* transcriptBody =
    R"({"segments":[{"id":1,"side":"closer","startMs":0,"endMs":900,"text":"Bonjour"}],"missing":[]})";
constexpr const char* insightsBody =
    R"({"resume":"Court.","besoins":[],"objections":[],"engagements":[],"points_forts":[],"coaching":[]})";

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

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto state = line.rfind(')');
    return state != std::string::npos && state + 2 < line.size() && line[state + 2] != 'Z';
}

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto end = line.rfind(')');
        if (end == std::string::npos) continue;
        int parent = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + end + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            children.push_back(std::stoi(name));
    }
    return children;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

std::string decodeBase64(const std::string& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        int value = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
        if (value < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

// WebKitWebDriver as a child process, with the environment the application it launches will inherit.
class Driver {
public:
    Driver(int port, const std::filesystem::path& home, const std::filesystem::path& log) {
        const auto portArgument = "--port=" + std::to_string(port);
        const auto data = (home / ".local/share").string(), config = (home / ".config").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            ::freopen(log.c_str(), "w", stdout);
            ::dup2(::fileno(stdout), 2);
            ::execl(driverProgram, driverProgram, portArgument.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Driver() { quit(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    pid_t pid() const { return pid_; }

    void quit() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The few WebDriver commands the test needs, each answered as its "value".
class Session {
public:
    explicit Session(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(30s);
        client_.set_connection_timeout(2s);
    }

    bool ready() {
        auto result = client_.Get("/status");
        return result && result->status == 200 && json::parse(result->body)["value"].value("ready", false);
    }

    json open(const json& capabilities) {
        json value = send("POST", "/session", capabilities);
        id_ = value.value("sessionId", "");
        return value;
    }

    bool opened() const { return !id_.empty(); }

    json command(const std::string& method, const std::string& path, const json& body = json::object()) {
        return send(method, "/session/" + id_ + path, body);
    }

    json script(const std::string& source) {
        return command("POST", "/execute/sync", {{"script", source}, {"args", json::array()}});
    }

    void click(const std::string& selector) {
        json found = command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
        ASSERT_TRUE(found.contains(elementKey)) << selector << ": " << found.dump();
        command("POST", "/element/" + found.value(elementKey, "") + "/click");
    }

    // Ends the session, which closes the application's window; the HTTP status of the answer.
    int close() {
        if (!opened()) return 0;
        auto deleted = client_.Delete("/session/" + id_);
        id_.clear();
        return deleted ? deleted->status : 0;
    }

private:
    json send(const std::string& method, const std::string& path, const json& body) {
        httplib::Result result = method == "GET"      ? client_.Get(path)
                                 : method == "DELETE" ? client_.Delete(path)
                                                      : client_.Post(path, body.dump(), "application/json");
        if (!result) {
            ADD_FAILURE() << method << " " << path << ": no answer";
            return {};
        }
        json answer = json::parse(result->body, nullptr, false);
        EXPECT_EQ(result->status, 200) << method << " " << path << ": " << result->body;
        return answer.is_object() ? answer["value"] : json();
    }

    httplib::Client client_;
    std::string id_;
};

TEST(WebDriver, ThePageRecordsACallAndShowsItsInsights) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "needs the X and PulseAudio servers of scripts/with-services.sh";
    if (!std::filesystem::exists(driverProgram))
        GTEST_SKIP() << "needs " << driverProgram << " (Debian package webkit2gtk-driver)";

    testing::AnalysisServer server;
    server.answer("/v1/transcribe", {200, transcriptBody});
    server.answer("/v1/coach", {200, insightsBody});
    testing::TempDir home;
    const auto store = home / ".local/share/Recorder Vantilmore";
    std::filesystem::create_directories(store);
    std::filesystem::create_directories(home / ".config");
    testing::writeAll(store / "server.json", json{{"endpoint", server.endpoint()}, {"token", "jeton"}}.dump());
    ::chmod((store / "server.json").c_str(), 0600);

    testing::CallingApp callingApp(TEST_CALLING_APP, "whatsapp-test", 1000);
    ASSERT_TRUE(callingApp.shown());

    const int port = freePort();
    Driver driver(port, home.path(), std::filesystem::path(TEST_OUTPUT_DIR) / "webdriver.log");
    Session session(port);
    ASSERT_TRUE(eventually([&] { return session.ready(); }, 10s)) << "WebKitWebDriver did not answer";

    session.open({{"capabilities",
                   {{"alwaysMatch",
                     {{"webkitgtk:browserOptions", {{"binary", RECORDER_APP}, {"args", {"--automation"}}}}}}}}});
    ASSERT_TRUE(session.opened()) << "see " << TEST_OUTPUT_DIR << "/webdriver.log";
    std::vector<pid_t> launched = childrenOf(driver.pid());
    ASSERT_EQ(launched.size(), 1u) << "the driver launches the application";
    const pid_t app = launched.front();

    const std::string pid = std::to_string(callingApp.pid());
    const char* chosenTarget = "return document.getElementById('target').value";
    EXPECT_TRUE(eventually([&] { return session.script(chosenTarget) == pid; }, 10s))
        << "the calling application is chosen by itself in the list";

    session.click("#start");
    ASSERT_TRUE(eventually([&] { return session.script("return document.body.dataset.phase") == "recording"; }, 10s))
        << session.script("return document.getElementById('notice').textContent");
    std::this_thread::sleep_for(3s);  // three seconds of call
    session.click("#stop");

    const char* firstBadge = "const b = document.querySelector('#history li .badge'); return b ? b.textContent : ''";
    EXPECT_TRUE(eventually([&] { return session.script(firstBadge) == "Analysé"; }, 20s))
        << "first call shows " << session.script(firstBadge);
    session.click("#history li");
    EXPECT_TRUE(eventually(
        [&] {
            return session.script("return document.getElementById('insights').textContent").get<std::string>().find(
                       "Court.") != std::string::npos;
        },
        5s))
        << "the insights are shown";

    // A second call, ended by the calling application quitting.
    session.click("#start");
    ASSERT_TRUE(eventually([&] { return session.script("return document.body.dataset.phase") == "recording"; }, 10s));
    std::this_thread::sleep_for(1s);
    callingApp.quit();
    EXPECT_TRUE(eventually([&] { return session.script("return document.body.dataset.phase") == "idle"; }, 10s))
        << "the recording stops when the calling application quits";
    auto stoppedByQuit = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(store)) {
            if (!std::filesystem::is_directory(entry)) continue;
            auto text = testing::readAll(entry.path() / "appel.json");
            if (text.find("L’application d’appel a été fermée.") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(stoppedByQuit, 10s)) << "the call says why it ended";

    json screenshot = session.command("GET", "/screenshot");
    ASSERT_TRUE(screenshot.is_string());
    const auto png = decodeBase64(screenshot.get<std::string>());
    testing::writeAll(std::filesystem::path(TEST_OUTPUT_DIR) / "webdriver-screenshot.png", png);
    EXPECT_EQ(png.substr(1, 3), "PNG");

    EXPECT_EQ(session.close(), 200) << "the view closes when the session asks";
    // Closing its window leaves the application in the tray: it is ended the way a desktop does.
    if (alive(app)) ::kill(app, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !alive(app); }, 10s)) << "the application ends";
    driver.quit();
    callingApp.quit();
    EXPECT_FALSE(alive(app));
    EXPECT_FALSE(server.received().empty());
}

}  // namespace
}  // namespace recorder
