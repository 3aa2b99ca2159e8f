#pragma once

#include <string_view>

namespace recorder::RecorderWebView {

// The one address the web view may show: the user interface page.
inline constexpr std::string_view entry = "recorder-ui://local/index.html";

// What the web host tells the side that drives the page (the bridge).
class PageClient {
public:
    virtual ~PageClient() = default;

    // A message the page posted to the handler "recorder", as JSON text. Only messages sent
    // while the view shows the page are delivered; everything else is dropped by the host.
    virtual void pageMessage(std::string_view body) = 0;

    // A load of the page has finished (the first one, or a reload).
    virtual void pageLoaded() = 0;
};

// What the driving side may ask of the web host.
class PageView {
public:
    virtual ~PageView() = default;

    // Whether the view currently shows the page.
    virtual bool showsPage() const = 0;

    // Hands one state in its wire form to the page: window.recorderReceiveWire(state), which restores
    // the entries sent as references and calls window.recorderReceive. Errors, such as a page that has
    // not defined the function yet, are ignored.
    virtual void receive(std::string_view stateJson) = 0;

    // A state that differs from the last one only in the levels (closer, client). The view may hand the
    // page the two levels alone, window.recorderLevels(closer, client), which costs far less than a whole
    // state five times a second; or the whole state, as receive does.
    virtual void receiveLevels(std::string_view stateJson, double, double) { receive(stateJson); }
};

}  // namespace recorder::RecorderWebView
