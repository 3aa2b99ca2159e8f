#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/glib_main_loop.h"
#include "web/page.h"
#include "web/webkit_host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace recorder::testing {

// Stands in for the bridge: keeps what the host reports, and hands it on to `forward` when set.
struct RecordingClient final : RecorderWebView::PageClient {
    std::vector<nlohmann::json> messages;
    int loads = 0;
    RecorderWebView::PageClient* forward = nullptr;

    void pageMessage(std::string_view body) override {
        messages.push_back(nlohmann::json::parse(body));
        if (forward) forward->pageMessage(body);
    }
    void pageLoaded() override {
        ++loads;
        if (forward) forward->pageLoaded();
    }
};

// A real WebKit view in a GTK window, showing the page from the built resources, driven from the test.
class PageDriver {
public:
    // Whether GTK could open the display; the tests skip without one.
    static bool displayAvailable();

    explicit PageDriver(std::filesystem::path resources);
    ~PageDriver();

    RecorderWebView::WebKitHost& host() { return *host_; }
    // Ends the host as a closing window would, leaving the view on screen.
    void endHost() { host_.reset(); }
    RecordingClient& client() { return client_; }
    GlibMainLoop& loop() { return loop_; }

    // Loads the page and waits for the load's end and the page's "ready" message. False when it never came.
    bool open();

    // Runs the body of an async JavaScript function in the page (it may await and return a value)
    // and gives the returned value; a thrown exception fails the test.
    nlohmann::json run(const std::string& body);

    // Hands a state to the page the way the application does, and waits until the page has drawn it.
    void send(const nlohmann::json& state);

    // Waits until count messages have arrived in total. False on time-out.
    bool waitForMessages(std::size_t count);

    // The messages that arrived after the first `from`, their "ready" ones left out.
    std::vector<nlohmann::json> messagesSince(std::size_t from) const;

    // Saves what the view shows as a PNG file.
    bool snapshot(const std::filesystem::path& file);

private:
    GlibMainLoop loop_;
    RecordingClient client_;
    std::unique_ptr<RecorderWebView::WebKitHost> host_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;  // kept past the host's end
};

// The built page's resources directory and the test's output directory.
std::filesystem::path builtResources();
std::filesystem::path testOutput();
nlohmann::json stateFixture();

}  // namespace recorder::testing
