#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/assets.h"
#include "web/page.h"

typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace recorder::RecorderWebView {

// The web view that shows the user interface page, on WebKitGTK: its own ephemeral context (nothing
// of the page survives the view), the scheme "recorder-ui" serving the page's files and the state
// waiting for the page, the message
// handler "recorder", and a navigation policy that keeps the view on the page.
class WebKitHost final : public PageView {
public:
    struct Options {
        std::filesystem::path resources;  // holds ui/ with the page's files
        // Lets a WebDriver session drive this view (end-to-end tests); off in normal use.
        bool automation = false;
    };

    // client must outlive the host. The page is not loaded until load().
    WebKitHost(Options options, PageClient& client);
    ~WebKitHost() override;
    WebKitHost(const WebKitHost&) = delete;
    WebKitHost& operator=(const WebKitHost&) = delete;

    // The widget to place in the window.
    GtkWidget* widget() const;
    WebKitWebView* view() const { return view_; }

    // Loads (or reloads) the page.
    void load();

    bool showsPage() const override;
    void receive(std::string_view stateJson) override;
    void receiveLevels(std::string_view stateJson, double closer, double client) override;

    // Whether a state is still on its way to the page (the page takes it when it is ready to).
    bool delivering() const { return delivery_->inFlight; }

private:
    // One state travels to the page at a time. A page slower than the states (a long
    // history while the levels move) then gets the newest state next, and the ones in
    // between are dropped rather than queued without bound.
    // Shared with the view's callbacks, which may outlive the host.
    struct Delivery {
        WebKitHost* host = nullptr;  // cleared when the host goes
        std::unique_ptr<Assets> assets;
        bool inFlight = false;
        std::shared_ptr<const std::string> waiting;  // served at recorder-ui://local/state until taken
        std::optional<std::string> next;
    };
    void deliver(std::string stateJson);
    static void delivered(GObject* view, GAsyncResult* result, void* data);
    static void serve(WebKitURISchemeRequest* request, Delivery& delivery);

    PageClient& client_;
    std::shared_ptr<Delivery> delivery_ = std::make_shared<Delivery>();
    std::string levelsSent_;  // the levels handed alone since the last whole state
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace recorder::RecorderWebView
