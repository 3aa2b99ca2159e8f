#include "web/webkit_host.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "web/assets.h"
#include "web/navigation.h"

namespace recorder::RecorderWebView {
namespace {

constexpr const char* handlerName = "recorder";

// The body called for each state. The state itself waits at stateUrl until the page fetches it: WebKit
// keeps every argument of a call for good, so a state passed as one (38 MB with a year of calls, five
// times a second while recording) made the application grow without end. The page restores the entries
// sent as references before it draws.
constexpr const char* receiveScript = "return window.recorderPull();";
constexpr std::string_view stateUrl = "recorder-ui://local/state";

// The page's engine keeps every script text it has run, for good: levels in steps of 2% make at most
// 51 × 51 different texts, however long the recording. Whole numbers, so no locale's decimal comma.
std::string levelsScript(double closer, double client) {
    auto steps = [](double level) { return std::isfinite(level) ? std::clamp(std::lround(level * 50), 0l, 50l) : 0l; };
    return "window.recorderLevels(" + std::to_string(steps(closer)) + " / 50, " + std::to_string(steps(client)) +
           " / 50);";
}

// Runs before any script of every frame WebKit gives user scripts to. WebKitGTK's message signal does not
// name the sending frame, so a frame other than the top one (an about:blank frame, which CSP's frame-src
// does not stop) loses the way to post: "webkit" itself cannot be removed, but its accessors can.
constexpr const char* framesLoseHandlersScript = R"(
if (window !== window.top) {
    try {
        const namespace = window.webkit;
        const handler = namespace.messageHandlers.recorder;
        if (handler) delete Object.getPrototypeOf(handler).postMessage;
        delete Object.getPrototypeOf(namespace).messageHandlers;
    } catch (e) {}
})";

void finishWithError(WebKitURISchemeRequest* request) {
    GError* error =
        g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, "The file does not exist");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finishWithBytes(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& contentType,
                     bool cacheable) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    if (!cacheable) {
        // A state is read once: no cache may hold on to it.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // WebKitGTK reports navigations with a target frame here and new-window ones apart. It does not
        // say whether the target is the main frame: a frame could only load the page itself, which
        // forbids frames through its Content-Security-Policy (frame-src 'none').
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        NavigationAction navigation{true, true, uri ? uri : ""};
        if (allowsNavigation(navigation))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        // Only what the view can show; nothing is ever downloaded.
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

}  // namespace

WebKitHost::WebKitHost(Options options, PageClient& client) : client_(client) {
    delivery_->host = this;
    context_ = webkit_web_context_new_ephemeral();
    // One local page that is never navigated away from: the caches sized for browsing held memory
    // for nothing.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    delivery_->assets = std::make_unique<Assets>(options.resources);
    webkit_web_context_register_uri_scheme(
        context_, "recorder-ui",
        +[](WebKitURISchemeRequest* request, gpointer data) {
            serve(request, **static_cast<std::shared_ptr<Delivery>*>(data));
        },
        new std::shared_ptr<Delivery>(delivery_),
        +[](gpointer data) { delete static_cast<std::shared_ptr<Delivery>*>(data); });

    content_ = webkit_user_content_manager_new();
    WebKitUserScript* framesLoseHandlers =
        webkit_user_script_new(framesLoseHandlersScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, framesLoseHandlers);
    webkit_user_script_unref(framesLoseHandlers);
    g_signal_connect(content_, "script-message-received::recorder",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                         auto& host = *static_cast<WebKitHost*>(data);
                         // The message handler does not name the sending frame: frames lose the handler
                         // (above) and the page posts only from the top; a message counts when the
                         // main frame shows the page.
                         if (!host.showsPage()) return;
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         char* json = jsc_value_to_json(value, 0);
                         if (!json) return;  // undefined or a value without a JSON form
                         std::string body(json);
                         g_free(json);
                         host.client_.pageMessage(body);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content_, handlerName);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "is-controlled-by-automation", options.automation, nullptr));
    g_object_ref_sink(view_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Measured without a GPU (software GL): compositing cost a third more CPU while recording and about
    // 140 MB of memory, for a page that draws a few changed boxes at a time and animates nothing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A reload must never bring back a page kept from before.
    webkit_settings_set_enable_page_cache(settings, FALSE);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) static_cast<WebKitHost*>(data)->client_.pageLoaded();
                     }),
                     this);

    if (options.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "Recorder Vantilmore");
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             // The session drives the one view the application shows.
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                                  return static_cast<WebKitHost*>(data)->view_;
                                              }),
                                              data);
                         }),
                         this);
    }
}

WebKitHost::~WebKitHost() {
    delivery_->host = nullptr;
    // The view may outlive the host inside its window: nothing may call back into the host then.
    webkit_user_content_manager_unregister_script_message_handler(content_, handlerName);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
}

GtkWidget* WebKitHost::widget() const { return GTK_WIDGET(view_); }

void WebKitHost::load() { webkit_web_view_load_uri(view_, std::string(entry).c_str()); }

bool WebKitHost::showsPage() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && entry == uri;
}

void WebKitHost::receive(std::string_view stateJson) {
    levelsSent_.clear();
    if (delivery_->inFlight) {
        delivery_->next = std::string(stateJson);
        return;
    }
    deliver(std::string(stateJson));
}

void WebKitHost::receiveLevels(std::string_view stateJson, double closer, double client) {
    // A state still on its way carries older levels and perhaps more: the newest one follows it.
    if (delivery_->inFlight) return receive(stateJson);
    // Silence on both sides, or levels steady to 2%: the meters already show them.
    auto script = levelsScript(closer, client);
    if (script == levelsSent_) return;
    levelsSent_ = std::move(script);
    webkit_web_view_evaluate_javascript(view_, levelsSent_.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebKitHost::serve(WebKitURISchemeRequest* request, Delivery& delivery) {
    std::string_view url = webkit_uri_scheme_request_get_uri(request);
    if (url == stateUrl) {
        // Only the page, while a state waits for it.
        if (!delivery.host || !delivery.host->showsPage() || !delivery.waiting) return finishWithError(request);
        auto* state = new std::shared_ptr<const std::string>(delivery.waiting);
        GBytes* bytes = g_bytes_new_with_free_func((*state)->data(), (*state)->size(),
                                                   [](gpointer data) {
                                                       delete static_cast<std::shared_ptr<const std::string>*>(data);
                                                   },
                                                   state);
        finishWithBytes(request, bytes, "application/json; charset=utf-8", false);
        g_bytes_unref(bytes);
        return;
    }
    auto asset = delivery.assets->serve(url);
    if (!asset) return finishWithError(request);
    auto* kept = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        kept->data(), kept->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, kept);
    std::string contentType = asset->mimeType;
    if (asset->encoding) contentType += "; charset=" + *asset->encoding;
    finishWithBytes(request, bytes, contentType, true);
    g_bytes_unref(bytes);
}

void WebKitHost::delivered(GObject* view, GAsyncResult* result, void* data) {
    // The result and any error of the page's function are of no use.
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    std::unique_ptr<std::shared_ptr<Delivery>> delivery(static_cast<std::shared_ptr<Delivery>*>(data));
    auto& d = **delivery;
    d.inFlight = false;
    d.waiting.reset();
    if (d.host && d.next) {
        auto next = std::move(*d.next);
        d.next.reset();
        d.host->deliver(std::move(next));
    }
}

void WebKitHost::deliver(std::string stateJson) {
    delivery_->inFlight = true;
    delivery_->waiting = std::make_shared<const std::string>(std::move(stateJson));
    webkit_web_view_call_async_javascript_function(view_, receiveScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                   delivered, new std::shared_ptr<Delivery>(delivery_));
}

}  // namespace recorder::RecorderWebView
