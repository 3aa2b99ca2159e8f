/*
 * Shows the page in a real web view inside a GTK window and lets a test work it step by step.
 * Requests to the page are asynchronous, so a method starts one, then runs the driver's main loop
 * until a callback, the recording client or the host shows that it has ended, or a time limit
 * passes. Results from WebKit's callbacks land in a local of the waiting method. The page has to
 * be opened before states and scripts have anything to act on.
 */
#include "tests/web/page_driver.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

namespace recorder::testing {
namespace {

using namespace std::chrono_literals;

// Filled by the callback in run() and read once the loop sees done. After a script error json
// stays empty, and run() returns a null value.
struct Outcome {
    bool done = false;
    std::optional<std::string> json;
    std::string error;
};

}  // namespace

bool PageDriver::displayAvailable() {
    // The static keeps the first answer, so GTK is initialised once per process, however many
    // tests ask.
    static const bool available = gtk_init_check(nullptr, nullptr);
    return available;
}

std::filesystem::path builtResources() { return RECORDER_RESOURCES; }
std::filesystem::path testOutput() { return RECORDER_TEST_OUTPUT; }

nlohmann::json stateFixture() {
    std::ifstream in(std::filesystem::path(RECORDER_FIXTURES) / "state.json");
    return nlohmann::json::parse(in);
}

PageDriver::PageDriver(std::filesystem::path resources) {
    host_ = std::make_unique<RecorderWebView::WebKitHost>(RecorderWebView::WebKitHost::Options{std::move(resources)},
                                                          client_);
    // The driver's own reference keeps the view alive after endHost() has destroyed the host; the
    // destructor gives it back.
    view_ = WEBKIT_WEB_VIEW(g_object_ref(host_->view()));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1080, 720);
    // Other tests' windows come and go on the same display and can take its focus; the page
    // must not see it leave (a field commits on blur). Connected before the view is added, so
    // it runs before WebKit's own handler and ends the event there.
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), host_->widget());
    gtk_widget_show_all(window_);
}

PageDriver::~PageDriver() {
    // Does nothing when endHost() came first. The driver's reference to the view goes last, after
    // the window is destroyed.
    host_.reset();
    gtk_widget_destroy(window_);
    g_object_unref(view_);
    // Let WebKit finish what the window's end started before the next test builds a view.
    loop_.runUntil([] { return false; }, 50ms);
}

bool PageDriver::open() {
    // Both counts are taken before the load, so the end or the ready message of an earlier load
    // can't satisfy this wait.
    std::size_t before = client_.messages.size();
    int loads = client_.loads;
    host_->load();
    return loop_.runUntil(
        [&] {
            // The two signs may come in either order: each pass scans again from before, so a
            // ready message that beat the load's end is still found.
            if (client_.loads == loads) return false;
            for (std::size_t i = before; i < client_.messages.size(); ++i)
                if (client_.messages[i].value("action", "") == "ready") return true;
            return false;
        },
        20s);
}

nlohmann::json PageDriver::run(const std::string& body) {
    Outcome outcome;
    // The length of -1 marks a null-terminated body. With a null world name the script runs in the
    // page's own world, so window properties it sets are there for later runs.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto& outcome = *static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (error) {
                outcome.error = error->message;
                g_error_free(error);
            } else {
                // undefined has no JSON form, so a body without a return value gives null. g_free
                // accepts the null pointer this leaves.
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                outcome.json = json ? std::string(json) : "null";
                g_free(json);
                g_object_unref(value);
            }
            outcome.done = true;
        },
        &outcome);
    bool finished = loop_.runUntil([&] { return outcome.done; }, 20s);
    // The callback refers to outcome: it must not outlive this frame.
    if (!finished) std::abort();
    EXPECT_EQ(outcome.error, "") << body;
    return outcome.json ? nlohmann::json::parse(*outcome.json) : nlohmann::json();
}

void PageDriver::send(const nlohmann::json& state) {
    host_->receive(state.dump());
    // The page fetches the state, then draws it before its call returns.
    if (!loop_.runUntil([&] { return !host_->delivering(); }, 20s)) ADD_FAILURE() << "the page never took the state";
}

bool PageDriver::waitForMessages(std::size_t count) {
    return loop_.runUntil([&] { return client_.messages.size() >= count; }, 10s);
}

std::vector<nlohmann::json> PageDriver::messagesSince(std::size_t from) const {
    std::vector<nlohmann::json> result;
    for (std::size_t i = from; i < client_.messages.size(); ++i)
        if (client_.messages[i].value("action", "") != "ready") result.push_back(client_.messages[i]);
    return result;
}

bool PageDriver::snapshot(const std::filesystem::path& file) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto& shot = *static_cast<Shot*>(data);
            // No error is asked for: a failed snapshot shows only as a null surface, and
            // snapshot() then returns false.
            shot.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            shot.done = true;
        },
        &shot);
    if (!loop_.runUntil([&] { return shot.done; }, 20s)) std::abort();
    if (!shot.surface) return false;
    bool written = cairo_surface_write_to_png(shot.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(shot.surface);
    return written;
}

}  // namespace recorder::testing
