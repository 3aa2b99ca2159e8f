/*
 * Splits the configured endpoint into scheme, host, port and path, and refuses anything but a bare
 * HTTPS address or plain HTTP to 127.0.0.1. Parsing moves left to right: `rest` is shortened after
 * the scheme, the slashes and the authority, so each step sees only what is still unread.
 * Rejections go through refuse(), which throws the same message each time, so an address that is
 * returned has passed all the checks. text() joins the parts back together.
 */
#include <cctype>
#include <string_view>

#include "model/errors.h"
#include "model/records.h"
#include "model/text.h"

namespace recorder {
namespace {

constexpr const char* addressRefused = "Utilise une adresse HTTPS ou http://127.0.0.1 avec son port.";

// The cast matters here and below: passing a negative char, such as a UTF-8 byte above 0x7F where
// char is signed, to a <cctype> function is undefined.
bool isUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// True when every character is allowed by `allowed` or is a complete percent escape.
template <class Allowed>
bool isEncoded(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must exist: for "%4", i + 2 equals the size and the text is refused,
            // while "%41" passes.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

bool isScheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }

[[noreturn]] void refuse() { throw RecorderError(addressRefused); }

}  // namespace

std::string ServerAddress::text() const {
    std::string text = scheme + "://" + host;
    if (port) text += ":" + *port;
    return text + path;
}

ServerAddress ServerConfig::address() const {
    std::string_view rest = trimWhitespace(endpoint);

    auto colon = rest.find(':');
    if (colon == std::string_view::npos || !isScheme(rest.substr(0, colon))) refuse();
    ServerAddress result;
    result.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);

    // Without an authority there is no host.
    if (rest.substr(0, 2) != "//") refuse();
    rest.remove_prefix(2);
    // Without a delimiter the authority runs to the end of the text, which leaves `rest` and so
    // the path empty.
    auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authority.size());

    // A user or a password, even empty, is refused.
    if (authority.find('@') != std::string_view::npos) refuse();

    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) refuse();
        // The brackets stay part of the host, so text() can put ":" and the port straight after
        // it.
        host = authority.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') refuse();
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') refuse();
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        auto portColon = authority.find(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
        if (!isEncoded(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) refuse();
    }
    if (host.empty() || host == "[]") refuse();
    if (hasPort) {
        if (portText.size() > 5) refuse();
        for (char c : portText)
            if (!std::isdigit(static_cast<unsigned char>(c))) refuse();
        if (!portText.empty()) {
            if (std::stoul(std::string(portText)) > 65535) refuse();
            result.port = std::string(portText);
        }
    }
    result.host = std::string(host);

    auto pathEnd = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, pathEnd);
    if (!isEncoded(path, isPathChar)) refuse();
    // A query or a fragment, even empty ("?" or "#" at the end), is refused.
    if (pathEnd != std::string_view::npos) refuse();
    if (path != "" && path != "/") refuse();
    result.path = std::string(path);

    // The comparisons are exact: "HTTPS" passes isScheme but is refused here, as is http with
    // "localhost" or "[::1]".
    if (result.scheme == "https") return result;
    if (result.scheme == "http" && result.host == "127.0.0.1") return result;
    refuse();
}

}  // namespace recorder
