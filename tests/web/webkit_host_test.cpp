/*
 * Runs the WebKit host with the built page in a real view and checks what it serves, where the
 * view may navigate, which documents can post messages, and how states and levels reach the page.
 * Most tests open the page through PageDriver, act inside it with JavaScript, and run the page's
 * GLib loop until the effect shows. Messages from the page end in RecordingClient, since no test
 * here sets its `forward`. Where something must not happen, a test waits a fixed time or posts a
 * later message whose arrival shows that earlier ones would have come too.
 */
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "tests/web/page_driver.h"
#include "web/assets.h"

namespace recorder::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page is created here but not opened, so that a test can first attach its signal handlers and
// see the very first load. Each test calls open() itself.
class WebKitHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PageDriver::displayAvailable()) GTEST_SKIP() << "No X display (DISPLAY): run under scripts/with-services.sh";
        page = std::make_unique<PageDriver>(builtResources());
    }

    // A pointer, because the driver may be built only after the display check has passed.
    std::unique_ptr<PageDriver> page;
};

// Every resource the view loads: its response's MIME type, or the error it failed with.
struct ResourceLog {
    // Keyed by the full address with its query, so a second load of the same address replaces the
    // first entry.
    std::map<std::string, std::string> mimeTypes;
    // The error's domain and code are copied, because the GError belongs to the emitter and need
    // not outlive the signal handler.
    std::map<std::string, std::pair<GQuark, int>> failures;
};

// Has to be called before open(), or the first resources start loading unseen. The view announces
// each resource once, and the two handlers connected to that resource then record how its load
// ended.
void logResources(WebKitWebView* view, ResourceLog& log) {
    g_signal_connect(view, "resource-load-started",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
                         // The plus sign turns a lambda without captures into a plain function
                         // pointer, which GLib's C interface needs. The log therefore travels as
                         // the `data` pointer.
                         g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* resource, gpointer data) {
                                              auto& log = *static_cast<ResourceLog*>(data);
                                              WebKitURIResponse* response = webkit_web_resource_get_response(resource);
                                              // WebKit emits "finished" after "failed" too, and a
                                              // failed load may have no response. Such a resource
                                              // then stays out of mimeTypes.
                                              const char* mime = response ? webkit_uri_response_get_mime_type(response) : nullptr;
                                              if (mime) log.mimeTypes[webkit_web_resource_get_uri(resource)] = mime;
                                          }),
                                          data);
                         g_signal_connect(resource, "failed",
                                          G_CALLBACK(+[](WebKitWebResource* resource, GError* error, gpointer data) {
                                              auto& log = *static_cast<ResourceLog*>(data);
                                              log.failures[webkit_web_resource_get_uri(resource)] =
                                                  std::make_pair(error->domain, error->code);
                                          }),
                                          data);
                     }),
                     &log);
}

TEST_F(WebKitHostTest, ServesThePageFilesWithTheirTypes) {
    ResourceLog log;
    logResources(page->host().view(), log);
    ASSERT_TRUE(page->open());
    EXPECT_TRUE(page->host().showsPage());

    // The font is fetched when text is first drawn with it.
    EXPECT_EQ(page->run("await document.fonts.ready; return document.fonts.check('14px \"Zalando Sans\"');"), true);
    EXPECT_EQ(page->run("return [document.contentType, document.characterSet];"), json({"text/html", "UTF-8"}));
    std::map<std::string, std::string> expected{
        {"recorder-ui://local/index.html", "text/html"},
        {"recorder-ui://local/recorder.css", "text/css"},
        {"recorder-ui://local/ZalandoSans.woff2", "font/woff2"},
    };
    // Every script module the scheme serves, each loaded as JavaScript.
    const RecorderWebView::Assets assets(builtResources());
    for (const auto& file : std::filesystem::directory_iterator(builtResources() / "ui")) {
        const std::string url = "recorder-ui://local/" + file.path().filename().string();
        // A script that lies in the directory but that Assets does not serve is left out of the
        // expected set.
        if (file.path().extension() == ".js" && assets.serve(url)) expected[url] = "text/javascript";
    }
    // Three entries are fixed above, so this asks for at least two script modules. Without it, a
    // build that lost its modules could pass unnoticed.
    ASSERT_GT(expected.size(), 4u);
    // Waits for the number of entries alone; the exact comparison after it then shows any missing,
    // extra or wrongly typed resource.
    ASSERT_TRUE(page->loop().runUntil([&] { return log.mimeTypes.size() >= expected.size(); }, 10s));
    EXPECT_EQ(log.mimeTypes, expected);
    EXPECT_TRUE(log.failures.empty());
}

TEST_F(WebKitHostTest, RefusesFilesThatAreNotAtTheRoot) {
    ResourceLog log;
    logResources(page->host().view(), log);
    ASSERT_TRUE(page->open());
    // A stylesheet link reports its result through onload or onerror, which gives one boolean per
    // address. The first one shows that a query does not prevent a file from being served, while
    // the ui/ addresses are refused even though the resources have a directory of that name.
    json loaded = page->run(R"(
        const load = (href) => new Promise((resolve) => {
            const link = document.createElement('link');
            link.rel = 'stylesheet';
            link.href = href;
            link.onload = () => resolve(true);
            link.onerror = () => resolve(false);
            document.head.append(link);
        });
        return [await load('recorder-ui://local/recorder.css?x=1'),
                await load('recorder-ui://local/ui/recorder.css'),
                await load('recorder-ui://local/ui/index.html'),
                await load('recorder-ui://local/missing.css')];
    )");
    EXPECT_EQ(loaded, json({true, false, false, false}));
    for (const char* url : {"recorder-ui://local/ui/recorder.css", "recorder-ui://local/ui/index.html",
                            "recorder-ui://local/missing.css"}) {
        // Checked before the map is indexed, because operator[] would insert an empty entry for a
        // missing address and hide the real reason.
        ASSERT_TRUE(log.failures.count(url)) << url;
        // The enum value is cast to int so that the pair has the same type as the stored one.
        EXPECT_EQ(log.failures[url], std::make_pair(WEBKIT_NETWORK_ERROR, int(WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST)))
            << url;
    }
}

// Sees every navigation WebKit asks about, before the host decides.
struct PolicyWatch {
    std::set<std::string> urls;
    gulong hook = 0;
    // GLib knows the signal once the view class has been initialised, so a watch must be created
    // after the first view. In the test, SetUp has already built one. The initialiser runs before
    // the constructor body, which uses the value.
    guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);

    PolicyWatch() {
        // An emission hook sees the signal on all views, without connecting to one of them.
        // values[0] is the view itself and values[1] the decision.
        hook = g_signal_add_emission_hook(
            signal, 0,
            +[](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
                auto* decision = static_cast<WebKitPolicyDecision*>(g_value_get_object(&values[1]));
                // The same signal also asks about responses, which carry no navigation action.
                if (WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision)) {
                    auto* action = webkit_navigation_policy_decision_get_navigation_action(
                        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                    static_cast<PolicyWatch*>(data)->urls.insert(
                        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                }
                // TRUE keeps the hook installed; with FALSE GLib would remove it after the first
                // navigation.
                return TRUE;
            },
            this, nullptr);
    }
    // The hook belongs to the signal, not to a view, and holds `this`, so it has to go before the
    // watch does.
    ~PolicyWatch() { g_signal_remove_emission_hook(signal, hook); }
};

TEST_F(WebKitHostTest, KeepsTheViewOnThePage) {
    PolicyWatch watch;
    ASSERT_TRUE(page->open());
    int loads = page->client().loads;
    // The marker lives in the current document, so it survives only if none of the three clicks
    // replaces that document. The links try another site, a new window, and the page's own address
    // with a query added.
    page->run(R"(
        window.marker = 42;
        for (const [href, target] of [['https://example.org/', ''], ['https://example.org/new', '_blank'],
                                      ['recorder-ui://local/index.html?x=1', '']]) {
            const link = document.createElement('a');
            link.href = href;
            if (target) link.target = target;
            document.body.append(link);
            link.click();
        }
    )");
    // Waiting until WebKit has asked about these addresses makes sure that the checks below come
    // after the attempts and not before them.
    ASSERT_TRUE(page->loop().runUntil([&] { return watch.urls.count("https://example.org/") &&
                                                   watch.urls.count("recorder-ui://local/index.html?x=1"); },
                                      10s));
    EXPECT_EQ(page->run("return window.marker;"), 42);
    EXPECT_TRUE(page->host().showsPage());
    EXPECT_EQ(page->client().loads, loads);

    // The page itself may be reloaded: a new document says ready again.
    std::size_t before = page->client().messages.size();
    // The exact address of the page, without a query, is the one navigation that is let through.
    page->run("location.href = 'recorder-ui://local/index.html';");
    ASSERT_TRUE(page->loop().runUntil([&] { return page->client().loads > loads; }, 10s));
    ASSERT_TRUE(page->waitForMessages(before + 1));
    // Read from the client directly, because messagesSince() leaves the "ready" messages out.
    EXPECT_EQ(page->client().messages.back(), json({{"action", "ready"}}));
    EXPECT_EQ(page->run("return window.marker === undefined;"), true);
}

TEST_F(WebKitHostTest, RefusesFrames) {
    ASSERT_TRUE(page->open());
    std::size_t before = page->client().messages.size();
    // Had the page loaded in the frame, its script would have defined recorderReceive there. The
    // fixed 300 ms give the load time to happen.
    json framed = page->run(R"(
        const frame = document.createElement('iframe');
        frame.src = 'recorder-ui://local/index.html';
        document.body.append(frame);
        await new Promise((resolve) => setTimeout(resolve, 300));
        return !!(frame.contentWindow && frame.contentWindow.recorderReceive);
    )");
    EXPECT_EQ(framed, false);
    // The plain count is compared, because a framed page would announce itself with "ready" and
    // messagesSince() would hide that.
    EXPECT_EQ(page->client().messages.size(), before);
}

TEST_F(WebKitHostTest, FramesThatLoadNothingCannotPost) {
    ASSERT_TRUE(page->open());
    std::size_t before = page->client().messages.size();
    // Frames that load nothing are not stopped by the navigation policy. Frames without an address or on
    // about:blank lose the handler; a srcdoc frame, which WebKit gives no user script, runs no inline
    // script (the page's policy holds there too).
    json reached = page->run(R"(
        const attempts = [];
        const frame = async (setUp) => {
            const element = document.createElement('iframe');
            setUp(element);
            const loaded = new Promise((resolve) => { element.onload = resolve; setTimeout(resolve, 1000); });
            document.body.append(element);
            await loaded;
            return element.contentWindow;
        };
        for (const setUp of [(f) => {}, (f) => { f.src = 'about:blank'; }]) {
            const win = await frame(setUp);
            for (const message of [{action: 'select', id: 'x'}, {action: 'checkConnection', endpoint: 'http://127.0.0.1:1', token: 't'}]) {
                try { win.webkit.messageHandlers.recorder.postMessage(message); attempts.push('posted'); }
                catch (e) { attempts.push('refused'); }
            }
        }
        await frame((f) => { f.srcdoc = `<script>webkit.messageHandlers.recorder.postMessage({action: 'select', id: 'x'});
                                                 webkit.messageHandlers.recorder.postMessage({action: 'checkConnection', endpoint: 'http://127.0.0.1:1'});</script>`; });
        await new Promise((resolve) => setTimeout(resolve, 300));
        window.webkit.messageHandlers.recorder.postMessage({action: 'probe'});
        return attempts;
    )");
    // Two frames with two attempts each make four results. The srcdoc frame adds none: its script
    // would have posted by itself and would show up among the messages below.
    EXPECT_EQ(reached, json({"refused", "refused", "refused", "refused"}));
    // The probe is posted by the page itself after all the attempts, so its arrival shows that the
    // handler still works for the page.
    ASSERT_TRUE(page->waitForMessages(before + 1));
    // Gives a message from one of the frames time to arrive after the probe.
    page->loop().runUntil([] { return false; }, 300ms);
    EXPECT_EQ(page->messagesSince(before), std::vector<json>{json({{"action", "probe"}})});
}

TEST_F(WebKitHostTest, DeliversMessagesOnlyWhileThePageIsShown) {
    ASSERT_TRUE(page->open());
    std::size_t before = page->client().messages.size();
    // pushState changes the document's address without loading anything, so the same script posts
    // once under a different address and once under the page's own. Message 2 arriving without
    // message 1 shows that the address at the time of posting decides.
    page->run(R"(
        const post = (n) => window.webkit.messageHandlers.recorder.postMessage({action: 'probe', n});
        history.pushState(null, '', 'index.html?elsewhere');
        post(1);
        history.pushState(null, '', 'index.html');
        post(2);
    )");
    ASSERT_TRUE(page->waitForMessages(before + 1));
    EXPECT_EQ(page->messagesSince(before), std::vector<json>{json({{"action", "probe"}, {"n", 2}})});
}

TEST_F(WebKitHostTest, APageSlowerThanTheStatesGetsTheNewestNext) {
    ASSERT_TRUE(page->open());
    // Each draw blocks the page for 50 ms, far longer than the loop below needs to hand over its
    // states.
    page->run(R"(
        window.drawn = [];
        window.recorderReceive = (state) => {
            const end = performance.now() + 50;
            while (performance.now() < end) {}
            window.drawn.push(state.notice);
        };
    )");
    // The page's loop does not run between these calls. State 0 goes out at once, and each later
    // one replaces the one still waiting, so 1 to 18 are dropped and 19 is left.
    for (int n = 0; n < 20; ++n) page->host().receive(json{{"notice", std::to_string(n)}}.dump());
    auto drawn = [&] { return page->run("return window.drawn;"); };
    ASSERT_TRUE(page->loop().runUntil([&] { return drawn().size() == 2; }, 10s));
    // Time enough for about four more draws of 50 ms, so a queued state would show up as a third
    // entry.
    page->loop().runUntil([] { return false; }, 200ms);
    EXPECT_EQ(drawn(), json::parse(R"(["0", "19"])")) << "the states in between are never queued";
}

// The page fetches each state from the application; once taken, nothing of it stays there.
TEST_F(WebKitHostTest, AStateWaitsForThePageOnlyUntilItIsTaken) {
    ASSERT_TRUE(page->open());
    page->run("window.recorderReceive = (state) => { window.taken = state.notice; };");
    page->send(json{{"notice", "pris"}});
    EXPECT_EQ(page->run("return window.taken;"), "pris");
    // The state was already taken by send(), so asking for it a second time has to fail. A refused
    // request and an unsuccessful answer both count as false.
    EXPECT_EQ(page->run("return await fetch('state').then((answer) => answer.ok, () => false);"), false);

    // States of a long history, five times a second for hours: the application keeps no copy of them.
    auto residentBytes = [] {
        // statm counts in memory pages, with the total size first and the resident part second,
        // hence the multiplication by the page size. It covers the test's own process, where the
        // host lives, and not WebKit's separate web process.
        std::ifstream statm("/proc/self/statm");
        long size = 0, resident = 0;
        statm >> size >> resident;
        return resident * sysconf(_SC_PAGESIZE);
    };
    // Each state carries 4 MiB of one letter, a different one for each n, from 'a' for 0 to 'i'
    // for 8.
    auto large = [](int n) { return json{{"notice", std::to_string(n)}, {"padding", std::string(4 << 20, 'a' + n)}}; };
    // One large state goes first, so that memory taken once for a transfer of this size is already
    // part of the starting value.
    page->send(large(0));
    long before = residentBytes();
    for (int n = 1; n <= 8; ++n) page->send(large(n));
    EXPECT_EQ(page->run("return window.taken;"), "8");
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps freed memory in quarantine: the plain build measures it.)
    EXPECT_LT(residentBytes() - before, 12l << 20) << "8 states of 4 MB each";
#endif
}

// Five times a second while recording only the levels change: they reach the meters without a whole state.
TEST_F(WebKitHostTest, LevelsAloneMoveTheMetersOnlyWhileRecording) {
    ASSERT_TRUE(page->open());
    auto meters = [&] {
        return page->run("return ['closer', 'client'].map((side) => document.getElementById(`level-${side}`).style.transform);");
    };
    // Both entry points are wrapped to count their calls, which tells a levels update apart from a
    // whole state.
    page->run(R"(
        window.states = 0;
        const draw = window.recorderReceive;
        window.recorderReceive = (state) => { ++window.states; draw(state); };
        window.levelCalls = 0;
        const drawLevels = window.recorderLevels;
        window.recorderLevels = (closer, client) => { ++window.levelCalls; drawLevels(closer, client); };
    )");
    page->send(json{{"phase", "recording"}, {"levels", {{"closer", 0.1}, {"client", 0.1}}}});
    // In steps of 2%, whatever the numbers, and bounded.
    page->host().receiveLevels("{}", 0.5, 0.253);
    // 0.5 is exactly 25 steps of 0.02. 0.253 is 12.65 steps, rounded to 13, which gives 0.26.
    EXPECT_EQ(meters(), json({"scaleX(0.5)", "scaleX(0.26)"}));
    // 0.505 is 25.25 steps and rounds back to 0.5, and 0.26 is already shown. Nothing would move,
    // so the page is not called again.
    page->host().receiveLevels("{}", 0.505, 0.26);
    EXPECT_EQ(page->run("return window.levelCalls;"), 1) << "levels the meters already show";
    page->host().receiveLevels("{}", std::nan(""), 7);
    // A level that is not a number counts as 0, and 7 is cut to the upper bound 1.
    EXPECT_EQ(meters(), json({"scaleX(0)", "scaleX(1)"}));
    // The one state is the one sent at the start of the test.
    EXPECT_EQ(page->run("return window.states;"), 1) << "no state was fetched for the levels";

    // The idle state carries levels of 0.5 on purpose: neither these nor the 0.8 that follows may
    // raise the meters.
    page->send(json{{"phase", "idle"}, {"levels", {{"closer", 0.5}, {"client", 0.5}}}});
    page->host().receiveLevels("{}", 0.8, 0.8);
    EXPECT_EQ(meters(), json({"scaleX(0)", "scaleX(0)"})) << "a finished recording's meters stay down";
}

TEST_F(WebKitHostTest, ForgetsTheHandlerWhenTheHostGoes) {
    ASSERT_TRUE(page->open());
    std::size_t before = page->client().messages.size();
    // The view stays in its window; only the host ends.
    page->endHost();
    // If the handler were still there, the script would post through it and the message count
    // below would grow. Either a missing handler table or a missing entry gives "undefined".
    EXPECT_EQ(page->run(R"(
        const handlers = window.webkit && window.webkit.messageHandlers;
        if (handlers && handlers.recorder) handlers.recorder.postMessage({action: 'late'});
        return typeof (handlers && handlers.recorder);
    )"),
              "undefined");
    page->loop().runUntil([] { return false; }, 200ms);
    // The client belongs to the PageDriver and not to the host, so it can still be read after
    // endHost().
    EXPECT_EQ(page->client().messages.size(), before);
}

TEST(WebKitHostAutomation, AllowsAutomationOnlyWhenAsked) {
    if (!PageDriver::displayAvailable()) GTEST_SKIP() << "No X display (DISPLAY): run under scripts/with-services.sh";
    // Declared before both hosts, which report to it, so that it outlives them.
    RecordingClient client;
    {
        // Without the second setting automation stays off. The block ends this host before the
        // next one is built.
        RecorderWebView::WebKitHost plain({builtResources()}, client);
        EXPECT_FALSE(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(plain.view())));
        EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(plain.view()));
    }
    // The second setting turns automation on. It must show both in the web context and in the
    // view, and no page needs to be loaded for that.
    RecorderWebView::WebKitHost driven({builtResources(), true}, client);
    EXPECT_TRUE(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(driven.view())));
    EXPECT_TRUE(webkit_web_view_is_controlled_by_automation(driven.view()));
}

}  // namespace
}  // namespace recorder::testing
