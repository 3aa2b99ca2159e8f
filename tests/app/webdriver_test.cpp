// The real application driven through WebKitWebDriver: its page records a call
// of the test calling application and shows the insights of a local analysis
// server, under the X server and PulseAudio daemon of scripts/with-services.sh.
// Quitting is asked the ways a user and a desktop ask it: Ctrl+Q typed through the
// X server (XTest), and SIGTERM.
#include <gio/gio.h>
#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/analysis_server/fake_engines.h"
#include "tests/support/analysis_server.h"
#include "tests/support/calling_app.h"
#include "tests/support/decoded_video.h"
#include "tests/support/temp_dir.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/webdriver_client.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::childrenOf;
using testing::eventually;

constexpr const char* elementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* transcriptBody =
    R"({"segments":[{"id":1,"side":"closer","startMs":0,"endMs":900,"text":"Bonjour"}],"missing":[]})";
constexpr const char* insightsBody =
    R"({"resume":"Court.","besoins":[],"objections":[],"engagements":[],"points_forts":[],"coaching":[]})";

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto state = line.rfind(')');
    return state != std::string::npos && state + 2 < line.size() && line[state + 2] != 'Z';
}

// The shown window of process owner titled title, searched among the X server's top-level windows.
Window shownWindow(Display* display, pid_t owner, const std::string& title) {
    // A window may go between the listing and the look at it: that is no reason to end the test.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (pidAtom == None || !XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        bool owned = XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                        &after, &value) == Success &&
                     value && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == owner;
        if (value) XFree(value);
        char* name = nullptr;
        if (owned && XFetchName(display, children[i], &name) && name && title == name) found = children[i];
        if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
}

// Ctrl+Q typed the way a keyboard types it: the window is given the focus, then the X server
// sends it the key events (XTest). False when the window is not shown.
bool typeControlQ(pid_t owner) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Window window = shownWindow(display, owner, "Recorder Vantilmore");
    if (window) {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        // The server sends the window its focus change before the keys: no wait needed between them.
        const KeyCode control = XKeysymToKeycode(display, XK_Control_L), q = XKeysymToKeycode(display, XK_q);
        XTestFakeKeyEvent(display, control, True, CurrentTime);
        XTestFakeKeyEvent(display, q, True, CurrentTime);
        XTestFakeKeyEvent(display, q, False, CurrentTime);
        XTestFakeKeyEvent(display, control, False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return window != 0;
}

// The first icon the window of owner gives the desktop (_NET_WM_ICON): width, height, then ARGB pixels.
std::vector<unsigned long> windowIcon(pid_t owner) {
    std::vector<unsigned long> icon;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return icon;
    if (Window window = shownWindow(display, owner, "Recorder Vantilmore")) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False,
                               XA_CARDINAL, &type, &format, &items, &after, &value) == Success &&
            value && format == 32) {
            // Format 32 properties come as longs.
            const auto* numbers = reinterpret_cast<const unsigned long*>(value);
            if (items >= 2 && items >= 2 + numbers[0] * numbers[1])
                icon.assign(numbers, numbers + 2 + numbers[0] * numbers[1]);
        }
        if (value) XFree(value);
    }
    XCloseDisplay(display);
    return icon;
}

// The duration GStreamer's discoverer reads from a video file; -1 when it reads none.
double discoveredSeconds(const std::filesystem::path& file) {
    gst_init(nullptr, nullptr);
    GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, nullptr);
    if (!discoverer) return -1;
    gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, nullptr);
    g_free(uri);
    double seconds = -1;
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK)
        seconds = double(gst_discoverer_info_get_duration(info)) / GST_SECOND;
    if (info) g_object_unref(info);
    g_object_unref(discoverer);
    return seconds;
}

std::uint32_t littleEndian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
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

// The environment the application is started with: a private home and, with a Wayland display, no X
// server at hand, as a Wayland session starts its applications.
std::vector<std::pair<std::string, std::string>> applicationEnvironment(const std::filesystem::path& home,
                                                                        const std::optional<std::string>& wayland) {
    std::vector<std::pair<std::string, std::string>> variables{
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"NO_AT_BRIDGE", "1"},
        {"RECORDER_EXIT_STATUS", (home / "exit-status").string()}};
    if (wayland)
        variables.insert(variables.end(),
                         {{"GDK_BACKEND", "wayland"}, {"WAYLAND_DISPLAY", *wayland}, {"XDG_SESSION_TYPE", "wayland"}});
    return variables;
}

// WebKitWebDriver, whose environment the application it launches inherits.
class Driver : public testing::WebDriverProcess {
public:
    // wayland: the display the application is to show on, instead of the X server.
    Driver(int port, const std::filesystem::path& home, const std::filesystem::path& log,
           std::optional<std::string> wayland = std::nullopt)
        : WebDriverProcess(port, applicationEnvironment(home, wayland), log,
                           wayland ? std::vector<std::string>{"DISPLAY"} : std::vector<std::string>{}) {}
};

// A WebDriver session whose commands fail the test when the driver does not answer them.
class Session : public testing::WebDriverSession {
public:
    explicit Session(int port) : WebDriverSession(port) {
        onFailure = [](const std::string& what) { ADD_FAILURE() << what; };
    }

    void click(const std::string& selector) {
        json found = command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
        ASSERT_TRUE(found.contains(elementKey)) << selector << ": " << found.dump();
        command("POST", "/element/" + found.value(elementKey, "") + "/click");
    }
};

// The application runs under a shell that writes down how it ended, which its parent,
// the driver, would otherwise keep to itself.
json launchedApplication(const std::string& binary) {
    return {{"binary", "/bin/sh"},
            {"args", {"-c", "\"$0\" \"$@\"; echo $? >\"$RECORDER_EXIT_STATUS\"", binary, "--automation"}}};
}

// How a process ended, as a shell says it: the exit status, or 128 + the signal.
std::optional<int> exitStatusIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    int status = -1;
    if (!(in >> status)) return std::nullopt;
    return status;
}

// A WAV track whose header counts what the file holds, and how many seconds that is.
double secondsOfValidWav(const std::string& bytes) {
    if (bytes.size() < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(36, 4) != "data") return -1;
    if (littleEndian(bytes, 4) != 36 + littleEndian(bytes, 40)) return -1;
    if (littleEndian(bytes, 40) + 44 > bytes.size()) return -1;
    return littleEndian(bytes, 40) / 32000.0;
}

constexpr const char* callingAppClosed = "L’application d’appel a été fermée.";
constexpr const char* quitRefused = "Attends la fin de l’enregistrement ou de l’analyse avant de quitter.";
constexpr const char* firstBadge =
    "const b = document.querySelector('#history li .badge'); return b ? b.textContent : ''";

// The application launched by WebKitWebDriver with a private home, a local analysis server,
// and the test calling application chosen on its page.
class WebDriver : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the X and PulseAudio servers of scripts/with-services.sh";
        if (!std::filesystem::exists(testing::webDriverProgram))
            GTEST_SKIP() << "needs " << testing::webDriverProgram << " (Debian package webkit2gtk-driver)";

        server.answer("/v1/transcribe", {200, transcriptBody});
        server.answer("/v1/coach", {200, insightsBody});
        std::filesystem::create_directories(store);
        std::filesystem::create_directories(home / ".config");
        testing::writeAll(store / "server.json",
                          serverSettings.value_or(json{{"endpoint", server.endpoint()}, {"token", "jeton"}}).dump());
        ::chmod((store / "server.json").c_str(), 0600);

        callingApp = std::make_unique<testing::CallingApp>(TEST_CALLING_APP, "whatsapp-test", 1000, callingAppHelper);
        ASSERT_TRUE(callingApp->shown());

        const int port = testing::freeLoopbackPort();
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Named after the display too: the same test may run at once on another pass's display.
        std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        std::replace(display.begin(), display.end(), ':', '-');
        const auto log = std::filesystem::path(TEST_OUTPUT_DIR) / ("webdriver-" + test + display + ".log");
        driver = std::make_unique<Driver>(port, home.path(), log);
        session = std::make_unique<Session>(port);
        ASSERT_TRUE(eventually([&] { return session->ready(); }, 10s)) << "WebKitWebDriver did not answer";
        launch();
        if (HasFatalFailure()) return;

        const std::string pid = std::to_string(callingApp->pid());
        const char* chosenTarget = "return document.getElementById('target').value";
        EXPECT_TRUE(eventually([&] { return session->script(chosenTarget) == pid; }, 10s))
            << "the calling application is chosen by itself in the list";
    }

    // A new session: the driver starts the application (under its shell) once more.
    void launch() {
        std::filesystem::remove(home / "exit-status");
        session->open(
            {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", launchedApplication(appBinary)}}}}}});
        ASSERT_TRUE(session->opened()) << "see the driver's log in " << TEST_OUTPUT_DIR;
        std::vector<pid_t> launched = childrenOf(driver->pid());
        ASSERT_EQ(launched.size(), 1u) << "the driver launches the application";
        std::vector<pid_t> under = childrenOf(launched.front());
        ASSERT_EQ(under.size(), 1u) << "the shell runs the application";
        app = under.front();
    }

    // How the application ended, once it has.
    std::optional<int> exitStatus() {
        eventually([&] { return exitStatusIn(home / "exit-status").has_value(); }, 5s);
        return exitStatusIn(home / "exit-status");
    }

    void TearDown() override {
        if (app > 0 && alive(app)) ::kill(app, SIGKILL);
        if (driver) driver->quit();
        if (callingApp) callingApp->quit();
    }

    std::string phase() { return session->script("return document.body.dataset.phase"); }

    void startRecording() {
        session->click("#start");
        ASSERT_TRUE(eventually([&] { return phase() == "recording"; }, 10s))
            << session->script("return document.getElementById('notice').textContent");
    }

    // The call directories in the store.
    std::vector<std::filesystem::path> calls() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(store))
            if (entry.is_directory()) found.push_back(entry.path());
        return found;
    }

    // What the application is launched as and the server it is told of; a subclass may change them.
    std::string appBinary = RECORDER_APP;
    std::optional<json> serverSettings;  // by default the test server below, with a token
    std::vector<std::string> callingAppHelper;  // a program the calling application runs beside its tone
    testing::AnalysisServer server;
    testing::TempDir home;
    const std::filesystem::path store = home / ".local/share/Recorder Vantilmore";
    std::unique_ptr<testing::CallingApp> callingApp;
    std::unique_ptr<Driver> driver;
    std::unique_ptr<Session> session;
    pid_t app = -1;
};

TEST_F(WebDriver, ThePageRecordsACallAndShowsItsInsights) {
    // The window shows the application's own icon: a blue tile, blue above the microphone.
    const auto icon = windowIcon(app);
    ASSERT_FALSE(icon.empty()) << "the window has an icon";
    const unsigned long width = icon[0], height = icon[1];
    const unsigned long above = icon[2 + height / 6 * width + width / 2] & 0xffffffff;
    EXPECT_GT(above & 0xff, (above >> 16) & 0xff) << std::hex << above << " is blue more than red";

    startRecording();
    std::this_thread::sleep_for(3s);  // three seconds of call
    session->click("#stop");

    EXPECT_TRUE(eventually([&] { return session->script(firstBadge) == "Analysé"; }, 20s))
        << "first call shows " << session->script(firstBadge);
    session->click("#history li");
    EXPECT_TRUE(eventually(
        [&] {
            return session->script("return document.getElementById('insights').textContent").get<std::string>().find(
                       "Court.") != std::string::npos;
        },
        5s))
        << "the insights are shown";
    // The conversation's measures and timeline, from its one segment of the seller.
    EXPECT_EQ(session->script(R"(
        const shown = (id) => !document.getElementById(id).hidden;
        return [shown('measures'), document.getElementById('share-value').textContent,
                document.getElementById('monologue-value').textContent,
                document.querySelectorAll('#band-closer .seg').length,
                document.querySelectorAll('#band-client .seg').length,
                document.querySelector('#band-closer .seg').getBoundingClientRect().width > 0];
    )"),
              json({true, "100\u00a0%", "0,9 s", 1, 0, true}));

    // A second call, ended by the calling application quitting.
    startRecording();
    std::this_thread::sleep_for(1s);
    callingApp->quit();
    EXPECT_TRUE(eventually([&] { return phase() == "idle"; }, 10s))
        << "the recording stops when the calling application quits";
    auto stoppedByQuit = [&] {
        for (const auto& call : calls())
            if (testing::readAll(call / "appel.json").find(callingAppClosed) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(eventually(stoppedByQuit, 10s)) << "the call says why it ended";

    json screenshot = session->command("GET", "/screenshot");
    ASSERT_TRUE(screenshot.is_string());
    const auto png = decodeBase64(screenshot.get<std::string>());
    testing::writeAll(std::filesystem::path(TEST_OUTPUT_DIR) / "webdriver-screenshot.png", png);
    EXPECT_EQ(png.substr(1, 3), "PNG");

    EXPECT_EQ(session->close(), 200) << "the view closes when the session asks";
    // Closing its window leaves the application in the tray: it is ended the way a desktop does.
    if (alive(app)) ::kill(app, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !alive(app); }, 10s)) << "the application ends";
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_FALSE(server.received().empty());
}

TEST_F(WebDriver, QuittingWaitsForTheRecordingToEnd) {
    // WebDriver's keys go to the page alone, never through GTK's accelerators: the keys come from the X server.
    startRecording();
    ASSERT_TRUE(typeControlQ(app)) << "the window is shown";
    const char* notice = "const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent";
    EXPECT_TRUE(eventually([&] { return session->script(notice) == quitRefused; }, 5s))
        << "the page shows " << session->script(notice);
    EXPECT_TRUE(alive(app));
    EXPECT_EQ(phase(), "recording");

    session->click("#stop");
    ASSERT_TRUE(eventually([&] { return session->script(firstBadge) == "Analysé"; }, 20s))
        << "the call shows " << session->script(firstBadge);
    ASSERT_TRUE(typeControlQ(app));
    EXPECT_TRUE(eventually([&] { return !alive(app); }, 10s)) << "nothing runs: the application quits";
    EXPECT_EQ(exitStatus(), 0) << "a clean end, no crash on the way out";
}

TEST_F(WebDriver, SignalledWhileIdleTheApplicationEndsCleanly) {
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !alive(app); }, 10s)) << "the application ends";
    EXPECT_EQ(exitStatus(), 0) << "a clean end, no crash on the way out";
}

TEST_F(WebDriver, EndingTheApplicationSavesTheRecordingFirst) {
    startRecording();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !alive(app); }, 10s)) << "the application ends";
    EXPECT_EQ(exitStatus(), 0) << "a clean end, no crash on the way out";

    const auto saved = calls();
    ASSERT_EQ(saved.size(), 1u);
    const json call = json::parse(testing::readAll(saved.front() / "appel.json"), nullptr, false);
    ASSERT_TRUE(call.is_object()) << "appel.json is whole";
    EXPECT_NE(call.value("phase", ""), "recording");
    EXPECT_GE(call.value("durationMs", 0), 2000) << "the call lasts until the signal";
    for (const char* track : {"closer.wav", "client.wav"}) {
        SCOPED_TRACE(track);
        const auto bytes = testing::readAll(saved.front() / track);
        ASSERT_GT(bytes.size(), 44u) << "the track holds sound";
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(littleEndian(bytes, 4), bytes.size() - 8) << "the RIFF size counts every byte";
        EXPECT_EQ(bytes.substr(36, 4), "data");
        EXPECT_EQ(littleEndian(bytes, 40), bytes.size() - 44) << "the data size counts every sample";
    }
}

TEST_F(WebDriver, ACallCutShortByACrashIsRecoveredAtTheNextStartAndAnalysed) {
    session->click("label.switch");  // the switch itself draws the hidden box
    ASSERT_TRUE(eventually([&] { return session->script("return document.getElementById('video').checked"); }, 5s));
    const auto clicked = std::chrono::steady_clock::now();
    startRecording();
    const auto recording = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(6s);
    ASSERT_EQ(::kill(app, SIGKILL), 0);  // as a crash, the OOM killer or a power cut would
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !alive(app); }, 10s));
    session->close();
    // The sound began between the click and the page showing the recording.
    const double longest = std::chrono::duration<double>(killed - clicked).count();
    const double shortest = std::chrono::duration<double>(killed - recording).count();
    // The sound server hands over up to about a second more sound than the wall clock saw, and the
    // calling application's sound reaches its file through the mixer, about a second late.
    const double surplus = 2.0, lag = 1.0;

    const auto saved = calls();
    ASSERT_EQ(saved.size(), 1u);
    const auto directory = saved.front();
    // What the crash left, before anything repairs it.
    for (const char* track : {"closer.wav", "client.wav"}) {
        SCOPED_TRACE(track);
        const auto bytes = testing::readAll(directory / track);
        const double seconds = secondsOfValidWav(bytes);
        EXPECT_GE(seconds, shortest - lag - 1.5) << "the header counts the sound up to about a second before the kill";
        EXPECT_LE(seconds, longest + surplus);
        EXPECT_LE(bytes.size() - 44 - 32000 * std::max(seconds, 0.0), 32000 * 1.5);
    }
    const auto movie = discoveredSeconds(directory / "visio.mp4");
    EXPECT_GE(movie, shortest - 3.5) << "the video plays up to a few seconds before the kill";
    EXPECT_LE(movie, longest + 0.5);

    launch();
    ASSERT_FALSE(HasFatalFailure());
    const char* badge = "const b = document.querySelector('#history li .badge'); return b ? b.textContent : ''";
    ASSERT_TRUE(eventually([&] { return session->script(badge) == "À analyser"; }, 10s)) << session->script(badge);
    const json call = json::parse(testing::readAll(directory / "appel.json"), nullptr, false);
    ASSERT_TRUE(call.is_object());
    EXPECT_EQ(call.value("phase", ""), "saved");
    EXPECT_EQ(call.value("warning", ""), "Enregistrement interrompu : l’application s’est arrêtée pendant l’appel. "
                                         "Les pistes ont été récupérées.");
    EXPECT_GE(call.value("durationMs", 0), (shortest - lag - 1.5) * 1000)
        << "as long as the recording: " << call.dump();
    EXPECT_LE(call.value("durationMs", 0), (longest + surplus) * 1000) << call.dump();
    EXPECT_EQ(call["offsets"].size(), 2u) << "the offsets were kept during the recording";
    for (const char* track : {"closer.wav", "client.wav"}) {
        const auto bytes = testing::readAll(directory / track);
        EXPECT_EQ(littleEndian(bytes, 40), bytes.size() - 44) << track << ": the header counts every sample";
    }
    EXPECT_TRUE(server.received().empty()) << "a recovered call is never analysed by itself";

    session->click("#history li");
    session->click("#analyze");
    EXPECT_TRUE(eventually([&] { return session->script(badge) == "Analysé"; }, 20s)) << session->script(badge);
    EXPECT_FALSE(server.received().empty());
}

// True when pid is ancestor or one of its descendants.
bool descendsFrom(pid_t pid, pid_t ancestor) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == ancestor) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
        char state = 0;
        if (std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &pid) != 2) return false;
    }
    return false;
}

// The loudest sample of a 16-bit WAV track's sound.
int peakOfWav(const std::string& bytes) {
    int peak = 0;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2) {
        const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
        peak = std::max(peak, std::abs(int(sample)));
    }
    return peak;
}

// Every line of a JSON Lines file.
std::vector<json> jsonLines(const std::filesystem::path& file) {
    std::vector<json> events;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) events.push_back(json::parse(line, nullptr, false));
    return events;
}

// The desktop's notification service of tests/support/notification_service.py, and the helper of a
// calling application that opens its microphone when the test says, and closes it the same way.
class DetectedCallParts {
public:
    DetectedCallParts() {
        service_ = ::fork();
        if (service_ == 0) {
            ::execl("/usr/bin/python3", "/usr/bin/python3", TEST_NOTIFICATION_SERVICE, directory_.path().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~DetectedCallParts() {
        ::kill(service_, SIGTERM);
        ::waitpid(service_, nullptr, 0);
    }
    DetectedCallParts(const DetectedCallParts&) = delete;
    DetectedCallParts& operator=(const DetectedCallParts&) = delete;

    bool ready() const {
        return eventually([&] { return std::filesystem::exists(directory_ / "ready"); }, 10s);
    }
    std::vector<std::string> helper() const {
        return {"/bin/sh", "-c",
                "while [ ! -e \"$0.open\" ]; do sleep 0.05; done; "
                "pacat --record --raw --format=s16le --rate=48000 --channels=1 >/dev/null & "
                "while [ ! -e \"$0.close\" ]; do sleep 0.05; done; kill $!; exec sleep 600",
                (control_ / "microphone").string()};
    }
    void openMicrophone() { testing::writeAll(control_ / "microphone.open", ""); }
    void closeMicrophone() { testing::writeAll(control_ / "microphone.close", ""); }
    // Before the calling application goes: the helper's recorder ends with the helper's own loop.
    void release() {
        closeMicrophone();
        std::this_thread::sleep_for(200ms);
    }
    std::vector<json> notified() const { return jsonLines(directory_ / "events.jsonl"); }

    // A button of a notification clicked, as the desktop tells the application.
    bool invoke(unsigned id, const std::string& key) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.vantilmore.TestNotifications", "Invoke", g_variant_new("(us)", id, key.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        g_object_unref(bus);
        return reply != nullptr;
    }

private:
    testing::TempDir directory_;
    testing::TempDir control_;
    pid_t service_ = -1;
};

// A call detected in the calling application `callingApp`, listed as `name`: recorded from the
// notification's button, ended ten seconds after its microphone closes, then analysed.
void recordADetectedCall(Session& session, DetectedCallParts& parts, pid_t callingApp, const std::string& name,
                         const std::filesystem::path& store) {
    const auto phase = [&] { return session.script("return document.body.dataset.phase"); };
    const std::string offer = "Appel détecté dans " + name;
    parts.openMicrophone();
    const auto opened = std::chrono::steady_clock::now();
    std::optional<json> shown;
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& event : parts.notified())
                if (event.value("call", "") == "Notify") shown = event;
            return shown.has_value();
        },
        2s))
        << "the notification within two seconds";
    ::testing::Test::RecordProperty("msToNotify", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     std::chrono::steady_clock::now() - opened)
                                                                     .count()));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->value("summary", ""), offer);
    // The page's card makes the same offer.
    const char* card =
        "const d = document.getElementById('detected'); return d.hidden ? '' : d.firstElementChild.textContent";
    EXPECT_TRUE(eventually([&] { return session.script(card) == offer; }, 2s)) << session.script(card);

    // "Enregistrer", as the desktop sends it.
    std::string key;
    const auto actions = shown->value("actions", std::vector<std::string>{});
    for (std::size_t i = 0; i + 1 < actions.size(); i += 2)
        if (actions[i + 1] == "Enregistrer") key = actions[i];
    ASSERT_FALSE(key.empty()) << shown->dump();
    EXPECT_TRUE(parts.invoke(shown->value("id", 0u), key));
    ASSERT_TRUE(eventually([&] { return phase() == "recording"; }, 10s))
        << session.script("return document.getElementById('notice').textContent");
    EXPECT_EQ(session.script("return document.getElementById('target').value"), std::to_string(callingApp));

    // The calling application closes its microphone: the recording goes on ten seconds, then stops.
    std::this_thread::sleep_for(2s);
    parts.closeMicrophone();
    const auto closed = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(phase(), "recording") << "not before ten seconds";
    EXPECT_TRUE(eventually([&] { return phase() == "idle"; }, 10s));
    ::testing::Test::RecordProperty("msToEnd", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::steady_clock::now() - closed)
                                                                  .count()));
    std::vector<std::filesystem::path> calls;
    for (const auto& entry : std::filesystem::directory_iterator(store))
        if (entry.is_directory()) calls.push_back(entry.path());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(eventually([&] { return session.script(firstBadge) == "Analysé"; }, 20s))
        << "the call shows " << session.script(firstBadge);
    // Its first line: the capture adds its own (a calling application that plays nothing).
    const auto warning = json::parse(testing::readAll(calls.front() / "appel.json"), nullptr, false).value("warning", "");
    EXPECT_EQ(warning.substr(0, warning.find('\n')), "Appel terminé dans " + name + " : l’enregistrement s’est arrêté.");
}

// On the X11 session, with the test calling application.
class DetectedCallWebDriver : public WebDriver {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the X and PulseAudio servers of scripts/with-services.sh";
        ASSERT_TRUE(parts.ready());
        callingAppHelper = parts.helper();
        WebDriver::SetUp();
    }
    void TearDown() override {
        parts.release();
        WebDriver::TearDown();
    }
    DetectedCallParts parts;
};

TEST_F(DetectedCallWebDriver, ADetectedCallIsRecordedFromTheNotificationEndsWithItsMicrophoneAndIsAnalysed) {
    const std::string name = session->script("return document.getElementById('target').selectedOptions[0].text");
    recordADetectedCall(*session, parts, callingApp->pid(), name, store);
}

// The desktop entry of the calling application on the Wayland session, as an installed one.
void installCallingAppEntry(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / ".local/share/applications");
    testing::writeAll(home / ".local/share/applications/fr.vantilmore.WhatsAppTest.desktop",
                      std::string("[Desktop Entry]\nType=Application\nName=WhatsApp\nExec=") + TEST_COLOUR_WINDOW + "\n");
}

// A keyboard on the Wayland session: headless mutter's remote desktop, whose keys go to the
// focused window as a real keyboard's do.
class WaylandKeyboard {
public:
    WaylandKeyboard() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        if (GVariant* created = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                                     "CreateSession", nullptr)) {
            const gchar* path = nullptr;
            g_variant_get(created, "(&o)", &path);
            session_ = path;
            g_variant_unref(created);
            if (GVariant* started = call(session_.c_str(), sessionInterface, "Start", nullptr))
                g_variant_unref(started);
            else session_.clear();
        }
    }
    ~WaylandKeyboard() {
        if (!session_.empty())
            if (GVariant* stopped = call(session_.c_str(), sessionInterface, "Stop", nullptr)) g_variant_unref(stopped);
        if (bus_) g_object_unref(bus_);
    }
    WaylandKeyboard(const WaylandKeyboard&) = delete;
    WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;

    bool ready() const { return !session_.empty(); }

    // Ctrl+Q pressed and released.
    void typeControlQ() {
        for (const auto& [keysym, pressed] : {std::pair{XK_Control_L, true}, std::pair{XK_q, true},
                                              std::pair{XK_q, false}, std::pair{XK_Control_L, false}})
            if (GVariant* done = call(session_.c_str(), sessionInterface, "NotifyKeyboardKeysym",
                                      g_variant_new("(ub)", static_cast<guint32>(keysym), pressed)))
                g_variant_unref(done);
    }

private:
    static constexpr const char* sessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

    GVariant* call(const char* object, const char* interface, const char* method, GVariant* arguments) {
        if (!bus_) return nullptr;
        return g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", object, interface, method,
                                           arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }

    GDBusConnection* bus_;
    std::string session_;  // the remote desktop session lives as long as our connection holds it
};

// Whether the running application answers for an action group at that path of the bus.
bool exportsActions(const char* object) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "fr.vantilmore.Recorder", object, "org.gtk.Actions", "List",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
    return reply != nullptr;
}

// The desktop portal's record of Inhibit calls and of the closing of their requests.
std::vector<json> inhibitEvents(const std::filesystem::path& portal) { return jsonLines(portal / "inhibit.jsonl"); }

// The application on the Wayland session of scripts/with-services.sh --sound pipewire --wayland,
// with no X server: a native Wayland calling application of one colour over the screen, whose
// speech a helper process plays, and the screen through the test portal, its dialog accepted.
class WaylandWebDriver : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("RECORDER_TEST_WAYLAND_DISPLAY");
        const char* portal = std::getenv("RECORDER_TEST_PORTAL_DIR");
        if (!display || !portal)
            GTEST_SKIP() << "needs the Wayland session of scripts/with-services.sh --sound pipewire --wayland";
        if (!std::filesystem::exists(testing::webDriverProgram))
            GTEST_SKIP() << "needs " << testing::webDriverProgram << " (Debian package webkit2gtk-driver)";
        portalDir = portal;
        testing::writeAll(portalDir / "answer", "accept");
        std::filesystem::remove(portalDir / "inhibit.jsonl");

        server.answer("/v1/transcribe", {200, transcriptBody});
        server.answer("/v1/coach", {200, insightsBody});
        std::filesystem::create_directories(store);
        std::filesystem::create_directories(home / ".config");
        testing::writeAll(store / "server.json", json{{"endpoint", server.endpoint()}, {"token", "jeton"}}.dump());
        ::chmod((store / "server.json").c_str(), 0600);

        const std::string shown = (scratch / "shown").string();
        std::vector<std::string> arguments{TEST_COLOUR_WINDOW, "00c000", shown};
        for (auto& option : callingAppOptions()) arguments.push_back(std::move(option));
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        callingApp = ::fork();
        if (callingApp == 0) {
            ::setenv("GDK_BACKEND", "wayland", 1);
            ::setenv("WAYLAND_DISPLAY", display, 1);
            ::unsetenv("DISPLAY");
            ::execv(TEST_COLOUR_WINDOW, argv.data());
            ::_exit(127);
        }
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(shown); }, 10s)) << "the calling window shows";

        const int port = testing::freeLoopbackPort();
        const auto log = std::filesystem::path(TEST_OUTPUT_DIR) / "webdriver-wayland.log";
        driver = std::make_unique<Driver>(port, home.path(), log, display);
        session = std::make_unique<Session>(port);
        ASSERT_TRUE(eventually([&] { return session->ready(); }, 10s)) << "WebKitWebDriver did not answer";
        session->open({{"capabilities",
                        {{"alwaysMatch", {{"webkitgtk:browserOptions", launchedApplication(RECORDER_APP)}}}}}});
        ASSERT_TRUE(session->opened()) << "see the driver's log in " << log;
        std::vector<pid_t> launched = childrenOf(driver->pid());
        ASSERT_EQ(launched.size(), 1u) << "the driver launches the application";
        std::vector<pid_t> under = childrenOf(launched.front());
        ASSERT_EQ(under.size(), 1u) << "the shell runs the application";
        app = under.front();
    }

    void TearDown() override {
        if (app > 0 && alive(app)) ::kill(app, SIGKILL);
        if (driver) driver->quit();
        if (callingApp > 0) {
            ::kill(callingApp, SIGTERM);
            ::waitpid(callingApp, nullptr, 0);
        }
    }

    // The calling window's options after its colour: its sound's helper. Its sound client names
    // it; it plays a French sentence over and over, paced by the server.
    virtual std::vector<std::string> callingAppOptions() {
        return {"--run", "/bin/sh", "-c",
                "espeak-ng -v fr -w \"$0.wav\" 'Bonjour, je vous appelle au sujet de votre commande.' && "
                "sox -q \"$0.wav\" -t raw -r 48000 -e signed -b 16 -c 1 \"$0.raw\" && "
                "while :; do cat \"$0.raw\"; done | exec pacat --client-name='WhatsApp Wayland Test' --raw "
                "--format=s16le --rate=48000 --channels=1 --latency-msec=50",
                (scratch / "speech").string()};
    }

    std::string phase() { return session->script("return document.body.dataset.phase"); }

    testing::AnalysisServer server;
    testing::TempDir home;
    testing::TempDir scratch;
    const std::filesystem::path store = home / ".local/share/Recorder Vantilmore";
    std::filesystem::path portalDir;
    pid_t callingApp = -1;
    std::unique_ptr<Driver> driver;
    std::unique_ptr<Session> session;
    pid_t app = -1;
};

TEST_F(WaylandWebDriver, ANativeWaylandCallIsRecordedWithItsScreen) {
    // Listed through its sound client, a helper of the window's process: chosen by itself.
    std::string target;
    EXPECT_TRUE(eventually(
        [&] {
            const json value = session->script("return document.getElementById('target').value");
            target = value.is_string() ? value.get<std::string>() : "";
            return !target.empty() && target.find_first_not_of("0123456789") == std::string::npos &&
                   descendsFrom(std::stoi(target), callingApp);
        },
        15s))
        << "the page chose '" << target << "'";

    session->click("label.switch");  // the switch itself draws the hidden box
    ASSERT_TRUE(eventually([&] { return session->script("return document.getElementById('video').checked"); }, 5s));
    session->click("#start");
    ASSERT_TRUE(eventually([&] { return phase() == "recording"; }, 15s))
        << session->script("return document.getElementById('notice').textContent");
    const auto start = std::chrono::steady_clock::now();

    // Logging out is held back while the call is recorded: GTK asks the desktop's Inhibit portal
    // when no GNOME session manager is there.
    std::vector<json> inhibited;
    EXPECT_TRUE(eventually([&] { return !(inhibited = inhibitEvents(portalDir)).empty(); }, 5s))
        << "no Inhibit call reached the portal";
    // The inhibitions the portal holds: Inhibit's requests not closed yet.
    const auto inForce = [&] {
        std::set<std::string> handles;
        for (const auto& event : inhibitEvents(portalDir))
            if (event.value("call", "") == "Inhibit") handles.insert(event.value("handle", ""));
            else handles.erase(event.value("handle", ""));
        return handles;
    };
    std::string handle;
    if (!inhibited.empty()) {
        EXPECT_EQ(inhibited.front().value("call", ""), "Inhibit");
        EXPECT_EQ(inhibited.front().value("flags", 0u) & 1u, 1u) << inhibited.front().dump() << " (logout)";
        EXPECT_EQ(inhibited.front().value("reason", ""), "Un enregistrement ou une analyse est en cours.");
        handle = inhibited.front().value("handle", "");
    }
    // The quit guard: Ctrl+Q typed to the window. The keyboard's first keys may come before the
    // compositor has set it up or focused the window: typed again until something happens.
    WaylandKeyboard keyboard;
    ASSERT_TRUE(keyboard.ready()) << "mutter's remote desktop";
    const char* notice = "const n = document.getElementById('notice'); return n.hidden ? '' : n.textContent";
    EXPECT_TRUE(eventually(
        [&] {
            keyboard.typeControlQ();
            return session->script(notice) == quitRefused;
        },
        10s))
        << "the page shows " << session->script(notice);
    EXPECT_TRUE(alive(app));
    EXPECT_EQ(phase(), "recording");

    std::this_thread::sleep_until(start + 3s);
    EXPECT_EQ(inForce(), std::set<std::string>{handle}) << "held while the call is recorded";
    session->click("#stop");
    ASSERT_TRUE(eventually([&] { return session->script(firstBadge) == "Analysé"; }, 20s))
        << "the call shows " << session->script(firstBadge);
    // Held without a break through the analysis, and released once nothing is recorded or
    // analysed any more.
    EXPECT_TRUE(eventually([&] { return inForce().empty(); }, 5s))
        << "the portal saw " << json(inhibitEvents(portalDir)).dump();
    const auto events = inhibitEvents(portalDir);
    ASSERT_EQ(events.size(), 2u) << json(events).dump();
    EXPECT_EQ(events[1].value("call", ""), "Close");
    EXPECT_EQ(events[1].value("handle", ""), handle);

    std::vector<std::filesystem::path> calls;
    for (const auto& entry : std::filesystem::directory_iterator(store))
        if (entry.is_directory()) calls.push_back(entry.path());
    ASSERT_EQ(calls.size(), 1u);
    const auto call = json::parse(testing::readAll(calls.front() / "appel.json"), nullptr, false);
    EXPECT_FALSE(call.contains("warning")) << call.dump();
    EXPECT_GT(peakOfWav(testing::readAll(calls.front() / "client.wav")), 1000) << "the speech is recorded";

    const auto movie = calls.front() / "visio.mp4";
    const auto video = testing::discoverVideo(movie);
    ASSERT_TRUE(video) << "not a playable video";
    EXPECT_EQ(video->codec, "video/x-h264");
    EXPECT_EQ(testing::decodedFormat(movie), "I420") << "4:2:0";
    EXPECT_GT(video->seconds, 1.5);
    // The recorder's own window may lie over the calling one: its colour is looked for anywhere.
    const auto picture = testing::lastPicture(movie, scratch / "frames.rgb", 64, 36);
    ASSERT_FALSE(picture.empty()) << "no picture decoded";
    bool green = false;
    for (std::size_t at = 0; at + 2 < picture.size() && !green; at += 3)
        green = picture[at] < 60 && picture[at + 1] > 150 && picture[at + 2] < 60;
    EXPECT_TRUE(green) << "the calling window's colour is in the last picture";

    // Nothing runs now: the same keys quit.
    EXPECT_TRUE(eventually(
        [&] {
            if (alive(app)) keyboard.typeControlQ();
            return !alive(app);
        },
        10s))
        << "the application quits";
    EXPECT_TRUE(eventually([&] { return exitStatusIn(home / "exit-status").has_value(); }, 5s));
    EXPECT_EQ(exitStatusIn(home / "exit-status"), 0) << "a clean end, no crash on the way out";
}

// Speech bursts in a 16-bit WAV track: stretches louder than a whisper, apart from the next by
// more than half a second of quiet (the pauses inside a sentence are shorter).
int burstsInWav(const std::string& bytes) {
    if (bytes.size() < 44) return 0;
    const auto rate = littleEndian(bytes, 24);
    const std::size_t window = rate / 20;  // 50 ms
    int bursts = 0, quietWindows = 10;
    for (std::size_t start = 44; start + 2 * window <= bytes.size(); start += 2 * window) {
        int peak = 0;
        for (std::size_t at = start; at < start + 2 * window; at += 2)
            peak = std::max(peak, std::abs(int(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                                                          static_cast<unsigned char>(bytes[at + 1]) << 8))));
        if (peak < 1000) {
            ++quietWindows;
            continue;
        }
        if (quietWindows >= 10) ++bursts;
        quietWindows = 0;
    }
    return bursts;
}

// A calling application started outside any launch scope, named by its desktop entry, whose
// voice a new child plays at each pass, as softphones respawn their audio helper.
class WaylandRespawnedHelper : public WaylandWebDriver {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system(("espeak-ng -v fr -w '" + speech.string() +
                               "' 'Bonjour, je vous appelle au sujet de votre commande.'").c_str()),
                  0);
        installCallingAppEntry(home.path());
        WaylandWebDriver::SetUp();
    }

    std::vector<std::string> callingAppOptions() override {
        return {"--again", "700", "--run", "/bin/sh", "-c", "exec paplay \"$0\"", speech.string()};
    }

    const std::filesystem::path speech = scratch / "speech.wav";
};

TEST_F(WaylandRespawnedHelper, TheApplicationIsRecordedAcrossItsHelpersRestartsUntilItsWindowCloses) {
    // Listed as the window's process, under its entry's name, chosen by itself, and kept so while
    // its helper ends and starts again.
    const auto chosen = [&] {
        return session->script("const t = document.getElementById('target'); "
                               "return t.value + ' ' + (t.selectedOptions[0] ? t.selectedOptions[0].text : '')") ==
               std::to_string(callingApp) + " WhatsApp";
    };
    ASSERT_TRUE(eventually(chosen, 15s)) << "the page chose "
                                         << session->script("return document.getElementById('target').value");
    std::set<pid_t> helpers;
    const auto noteHelpers = [&] {
        for (auto pid : childrenOf(callingApp)) helpers.insert(pid);
    };
    for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        noteHelpers();
        ASSERT_TRUE(chosen()) << "the choice held while the helper restarted";
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(helpers.size(), 2u) << "the helper restarted before the call";

    session->click("#start");
    ASSERT_TRUE(eventually([&] { return phase() == "recording"; }, 15s))
        << session->script("return document.getElementById('notice').textContent");
    helpers.clear();
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        noteHelpers();
        ASSERT_EQ(phase(), "recording") << "after " << helpers.size() << " passes";
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_GE(helpers.size(), 5u) << "four restarts at least while recorded";

    // Its window's process ends: so does the call, as on X11.
    const auto closed = std::chrono::steady_clock::now();
    ::kill(callingApp, SIGTERM);
    ::waitpid(callingApp, nullptr, 0);
    callingApp = -1;
    EXPECT_TRUE(eventually([&] { return phase() == "idle"; }, 10s)) << "the recording stops when the application ends";
    RecordProperty("msToStop", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - closed).count()));
    std::vector<std::filesystem::path> calls;
    for (const auto& entry : std::filesystem::directory_iterator(store))
        if (entry.is_directory()) calls.push_back(entry.path());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(eventually(
        [&] { return testing::readAll(calls.front() / "appel.json").find(callingAppClosed) != std::string::npos; },
        10s))
        << testing::readAll(calls.front() / "appel.json");
    // The client's track begins with the first pass heard in the recording, its place kept in the offsets.
    const auto recorded = json::parse(testing::readAll(calls.front() / "appel.json"), nullptr, false);
    EXPECT_GE(recorded.value("durationMs", 0), 20000);
    RecordProperty("recordedMs", std::to_string(recorded.value("durationMs", 0)));
    const auto client = testing::readAll(calls.front() / "client.wav");
    EXPECT_GT(secondsOfValidWav(client), 0);
    RecordProperty("passes", std::to_string(helpers.size()));
    RecordProperty("bursts", std::to_string(burstsInWav(client)));
    EXPECT_GE(burstsInWav(client), static_cast<int>(helpers.size()) - 1) << "every pass is in the client's track";
}

// On the Wayland session: a GTK window outside any launch scope, whose helper records.
class WaylandDetectedCall : public WaylandWebDriver {
protected:
    void SetUp() override {
        if (!std::getenv("RECORDER_TEST_WAYLAND_DISPLAY"))
            GTEST_SKIP() << "needs the Wayland session of scripts/with-services.sh --sound pipewire --wayland";
        ASSERT_TRUE(parts.ready());
        installCallingAppEntry(home.path());
        WaylandWebDriver::SetUp();
    }
    void TearDown() override {
        parts.release();
        WaylandWebDriver::TearDown();
    }
    std::vector<std::string> callingAppOptions() override {
        auto options = parts.helper();
        options.insert(options.begin(), "--run");
        return options;
    }
    DetectedCallParts parts;
};

TEST_F(WaylandDetectedCall, ADetectedCallIsRecordedFromTheNotificationEndsWithItsMicrophoneAndIsAnalysed) {
    recordADetectedCall(*session, parts, callingApp, "WhatsApp", store);
}

// The tray's item as a panel reads it over the bus: its properties, and its menu (dbusmenu).
class TrayItem {
public:
    TrayItem(std::string name, std::string path)
        : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)), name_(std::move(name)), path_(std::move(path)) {}
    ~TrayItem() {
        if (bus_) g_object_unref(bus_);
    }
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    // A text or object path property of the item; empty when it cannot be read.
    std::string property(const char* name) {
        std::string value;
        if (GVariant* reply = call(path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", name))) {
            GVariant* inner = nullptr;
            g_variant_get(reply, "(v)", &inner);
            if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
                value = g_variant_get_string(inner, nullptr);
            g_variant_unref(inner);
            g_variant_unref(reply);
        }
        return value;
    }

    // The menu's entries in order: label (empty for a separator) → id and whether it can be chosen.
    struct Entry {
        std::string label;
        int id = 0;
        bool enabled = true;
    };
    std::vector<Entry> menu() {
        std::vector<Entry> entries;
        const std::string menuPath = property("Menu");
        if (menuPath.empty()) return entries;
        GVariant* reply = call(menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return entries;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            Entry entry;
            GVariant* properties = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
            const gchar* label = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &label)) entry.label = label;
            gboolean enabled = TRUE;
            if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
            entries.push_back(entry);
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return entries;
    }
    std::optional<Entry> entry(const std::string& label) {
        for (const auto& entry : menu())
            if (entry.label == label) return entry;
        return std::nullopt;
    }

    // What a panel sends when the entry is chosen.
    bool click(int id) {
        GVariant* reply = call(property("Menu").c_str(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

private:
    GVariant* call(const char* object, const char* interface, const char* method, GVariant* arguments) {
        if (!bus_ || !*object) {
            if (arguments) g_variant_unref(g_variant_ref_sink(arguments));
            return nullptr;
        }
        return g_dbus_connection_call_sync(bus_, name_.c_str(), object, interface, method, arguments, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }

    GDBusConnection* bus_;
    std::string name_, path_;
};

// The same Wayland session as GNOME runs it: its session manager and a panel that shows
// status-notifier items are on the bus before the application starts.
class WaylandGnomeDesktop : public WaylandWebDriver {
protected:
    void SetUp() override {
        if (!std::getenv("RECORDER_TEST_WAYLAND_DISPLAY") || !std::getenv("RECORDER_TEST_PORTAL_DIR"))
            GTEST_SKIP() << "needs the Wayland session of scripts/with-services.sh --sound pipewire --wayland";
        desktop = ::fork();
        if (desktop == 0) {
            ::execl("/usr/bin/python3", "/usr/bin/python3", TEST_GNOME_SESSION, desktopDir.path().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(desktopDir / "ready"); }, 10s))
            << "the session manager and the panel's host are on the bus";
        WaylandWebDriver::SetUp();
    }
    void TearDown() override {
        WaylandWebDriver::TearDown();
        if (desktop > 0) {
            ::kill(desktop, SIGTERM);
            ::waitpid(desktop, nullptr, 0);
        }
    }

    std::vector<json> events(const std::string& call) {
        std::vector<json> found;
        std::ifstream in(desktopDir / "events.jsonl");
        for (std::string line; std::getline(in, line);)
            if (auto event = json::parse(line, nullptr, false); event.value("call", "") == call) found.push_back(event);
        return found;
    }

    testing::TempDir desktopDir;
    pid_t desktop = -1;
};

TEST_F(WaylandGnomeDesktop, TheTrayStartsAndStopsACallWhileTheSessionManagerHoldsTheLogoutBack) {
    // The item registers with the panel's host; a Wayland session has no other tray.
    std::vector<json> registered;
    ASSERT_TRUE(eventually([&] { return !(registered = events("RegisterStatusNotifierItem")).empty(); }, 10s))
        << "the tray's item did not register";
    TrayItem tray(registered.front().value("name", ""), registered.front().value("path", ""));
    EXPECT_EQ(tray.property("Title"), "Recorder Vantilmore");
    EXPECT_EQ(tray.property("Status"), "Active");
    EXPECT_EQ(tray.property("IconName"), "recorder-vantilmore-idle");

    // Once the page has chosen the calling application, the tray offers to record it.
    std::optional<TrayItem::Entry> start;
    ASSERT_TRUE(eventually([&] { return (start = tray.entry("Enregistrer l’application sélectionnée")).has_value(); },
                           15s))
        << "the tray offers no recording";
    const auto quit = tray.entry("Quitter");
    ASSERT_TRUE(quit);
    EXPECT_TRUE(quit->enabled);
    ASSERT_TRUE(tray.click(start->id));
    ASSERT_TRUE(eventually([&] { return phase() == "recording"; }, 15s))
        << session->script("return document.getElementById('notice').textContent");
    EXPECT_TRUE(eventually([&] { return tray.property("IconName") == "recorder-vantilmore-recording"; }, 5s));

    // GTK asks GNOME's session manager, not the portal, to hold the logout back.
    std::vector<json> inhibited;
    EXPECT_TRUE(eventually([&] { return !(inhibited = events("Inhibit")).empty(); }, 5s))
        << "no Inhibit call reached the session manager";
    std::uint32_t cookie = 0;
    if (!inhibited.empty()) {
        EXPECT_EQ(inhibited.front().value("flags", 0u) & 1u, 1u) << inhibited.front().dump() << " (logout)";
        EXPECT_EQ(inhibited.front().value("reason", ""), "Un enregistrement ou une analyse est en cours.");
        cookie = inhibited.front().value("cookie", 0u);
    }
    EXPECT_EQ(inhibitEvents(portalDir), std::vector<json>{});
    std::optional<TrayItem::Entry> stop;
    EXPECT_TRUE(eventually(
        [&] {
            const auto entry = tray.entry("Quitter");
            return entry && !entry->enabled && (stop = tray.entry("Arrêter et transcrire")).has_value();
        },
        5s))
        << "while recording: Quitter unavailable, Arrêter et transcrire offered";

    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(stop);
    ASSERT_TRUE(tray.click(stop->id));
    ASSERT_TRUE(eventually([&] { return session->script(firstBadge) == "Analysé"; }, 20s))
        << "the call shows " << session->script(firstBadge);
    EXPECT_TRUE(eventually([&] { return tray.property("IconName") == "recorder-vantilmore-idle"; }, 5s));
    // One inhibition, held through the analysis, released once nothing is recorded or analysed.
    EXPECT_TRUE(eventually([&] { return events("Uninhibit").size() == events("Inhibit").size(); }, 5s))
        << "inhibited " << events("Inhibit").size() << " times, released " << events("Uninhibit").size();
    EXPECT_EQ(events("Inhibit").size(), 1u);
    const auto released = events("Uninhibit");
    ASSERT_FALSE(released.empty());
    EXPECT_EQ(released.front().value("cookie", 0u), cookie);
}

// The address scheme on the Wayland session: the desktop opens recorder-vantilmore://open by
// launching the application once more, and that launch hands the address to the running one.
TEST(WaylandAddress, ASecondLaunchWithTheAddressShowsTheRunningApplicationsWindow) {
    const char* display = std::getenv("RECORDER_TEST_WAYLAND_DISPLAY");
    if (!display) GTEST_SKIP() << "needs the Wayland session of scripts/with-services.sh --sound pipewire --wayland";
    testing::TempDir home;
    const auto log = std::filesystem::path(TEST_OUTPUT_DIR) / "address-wayland.log";
    const auto launch = [&](const char* address) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::unsetenv("DISPLAY");
            for (const auto& [name, value] : applicationEnvironment(home.path(), std::string(display)))
                ::setenv(name.c_str(), value.c_str(), 1);
            ::freopen(log.c_str(), "a", stdout);
            ::dup2(::fileno(stdout), 2);
            ::execl(RECORDER_APP, RECORDER_APP, address, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const auto ended = [](pid_t pid, std::chrono::milliseconds limit) -> std::optional<int> {
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return std::nullopt;
        return status;
    };
    // Its first window's actions are on the bus while the window exists.
    const auto windowShown = [] { return exportsActions("/fr/vantilmore/Recorder/window/1"); };

    // Started for an address it ignores: running, in the tray, without a window.
    const pid_t first = launch("recorder-vantilmore://elsewhere");
    ASSERT_TRUE(eventually([] { return exportsActions("/fr/vantilmore/Recorder"); }, 20s))
        << "the application runs; see " << log;
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(windowShown());

    const pid_t second = launch("recorder-vantilmore://open");
    const auto status = ended(second, 10s);
    ASSERT_TRUE(status) << "the second launch hands the address over and ends";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(eventually(windowShown, 10s)) << "the running application shows its window";
    EXPECT_TRUE(alive(first));

    ::kill(first, SIGTERM);
    const auto end = ended(first, 10s);
    ASSERT_TRUE(end) << "the application ends";
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 0);
}

// The application started as a desktop starts it, without a driver: its exit status is its parent's, the test's.
class Termination : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs the X and PulseAudio servers of scripts/with-services.sh";
        const auto data = (home / ".local/share").string(), config = (home / ".config").string();
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const auto log = std::filesystem::path(TEST_OUTPUT_DIR) / ("termination-" + test + ".log");
        app = ::fork();
        if (app == 0) {
            ::setenv("HOME", home.path().c_str(), 1);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            ::freopen(log.c_str(), "w", stdout);
            ::dup2(::fileno(stdout), 2);
            ::execl(RECORDER_APP, RECORDER_APP, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(eventually([&] { return window() != 0; }, 20s)) << "the window shows; see " << log;
    }

    void TearDown() override {
        if (app > 0 && !ended) {
            ::kill(app, SIGKILL);
            ::waitpid(app, nullptr, 0);
        }
    }

    Window window() {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return 0;
        Window found = shownWindow(display, app, "Recorder Vantilmore");
        XCloseDisplay(display);
        return found;
    }

    // What a window manager's close button sends.
    void closeWindow() {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
        Window shown = shownWindow(display, app, "Recorder Vantilmore");
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = shown;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, shown, False, NoEventMask, &event);
        XCloseDisplay(display);
    }

    // The wait status once the application has ended, or nothing after limit.
    std::optional<int> endOf(std::chrono::milliseconds limit) {
        int status = 0;
        if (!eventually([&] { return ::waitpid(app, &status, WNOHANG) == app; }, limit)) return std::nullopt;
        ended = true;
        return status;
    }

    testing::TempDir home;
    pid_t app = -1;
    bool ended = false;
};

TEST_F(Termination, SignalledWithItsWindowOpenTheApplicationEndsCleanly) {
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    const auto status = endOf(10s);
    ASSERT_TRUE(status) << "the application ends";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(Termination, SignalledFromTheTrayTheApplicationEndsCleanly) {
    closeWindow();
    ASSERT_TRUE(eventually([&] { return window() == 0; }, 5s)) << "the window closes";
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(alive(app)) << "closing the window leaves the application in the tray";
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    const auto status = endOf(10s);
    ASSERT_TRUE(status) << "the application ends";
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The folder a seller unpacks, with the analysis server program and its start script beside
// the application; the server's engines are fake ones on 127.0.0.1.
class LocalServerWebDriver : public WebDriver {
protected:
    LocalServerWebDriver() {
        const std::string package = std::string("BUILD_DIR='") + RECORDER_BUILD_DIR + "' '" + PACKAGE_SCRIPT +
                                    "' --no-build '" + packages.path().string() + "' >/dev/null";
        if (std::system(package.c_str()) != 0) return;
        for (const auto& entry : std::filesystem::directory_iterator(packages.path()))
            if (entry.path().string().ends_with("-linux-x86_64.tar.gz")) {
                const std::string unpack = "tar -xzf '" + entry.path().string() + "' -C '" + unpacked.path().string() + "'";
                if (std::system(unpack.c_str()) != 0) return;
            }
        for (const auto& entry : std::filesystem::directory_iterator(unpacked.path())) folder = entry.path();
        if (folder.empty()) return;
        port = testing::freeLoopbackPort();
        testing::writeAll(folder / "server" / "serveur.ini",
                          "[serveur]\necoute = 127.0.0.1:" + std::to_string(port) + "\n[transcription]\nurl = " +
                              engines.url() + "\n[coaching]\nurl = " + engines.url() + "\nmodele = test\n");
        appBinary = (folder / "recorder-vantilmore" / "bin" / "recorder-vantilmore").string();
        // No token: the application reads the one the server leaves beside it.
        serverSettings = json{{"endpoint", "http://127.0.0.1:" + std::to_string(port)}, {"token", ""}};
    }

    ~LocalServerWebDriver() override {
        // The server outlives the application by design: end it by the id its script noted.
        std::ifstream pidFile(folder / "server" / "serveur.pid");
        pid_t pid = 0;
        if (!folder.empty() && pidFile >> pid && pid > 0) ::kill(pid, SIGTERM);
    }

    testing::FakeEngines engines;
    testing::TempDir packages;
    testing::TempDir unpacked;
    std::filesystem::path folder;
    int port = 0;
};

TEST_F(LocalServerWebDriver, TheLocalServerButtonStartsTheServerThatAnalysesTheCall) {
    ASSERT_FALSE(folder.empty()) << "scripts/package.sh did not make the folder";
    const auto token = folder / "server" / ".recorder-token";
    ASSERT_FALSE(std::filesystem::exists(token));
    ASSERT_TRUE(eventually([&] { return session->script("return !document.getElementById('local-server-section').hidden") == true; }, 10s))
        << "the page offers the local server";
    session->script("document.getElementById('local-server').click()");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(token); }, 20s))
        << "the server did not start; its log: " << (std::filesystem::exists(folder / "server" / "serveur.log")
                                                        ? testing::readAll(folder / "server" / "serveur.log") : "none");

    startRecording();
    std::this_thread::sleep_for(3s);
    session->click("#stop");
    EXPECT_TRUE(eventually([&] { return session->script(firstBadge) == "Analysé"; }, 60s))
        << "first call shows " << session->script(firstBadge) << "; server log: "
        << testing::readAll(folder / "server" / "serveur.log");
    session->click("#history li");
    EXPECT_TRUE(eventually(
        [&] {
            return session->script("return document.getElementById('insights').textContent").get<std::string>().find(
                       "Appel de découverte.") != std::string::npos;
        },
        5s))
        << "the insights are shown";
    EXPECT_FALSE(engines.transcriptions().empty());
    EXPECT_EQ(engines.chats().size(), 1u);
}

}  // namespace
}  // namespace recorder
