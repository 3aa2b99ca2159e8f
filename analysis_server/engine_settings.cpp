/*
 * Works out the values hidden in the text of the server's settings: the engines' addresses, their
 * API key, and the host and port to listen on. A key file that cannot be read counts as an
 * EngineFailure, whereas a bad listening address throws RecorderError.
 */
#include "analysis_server/engine_settings.h"

#include <cstdlib>

#include "analysis_server/answer_error.h"
#include "model/atomic_file.h"
#include "model/errors.h"

namespace recorder {
namespace {

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// A key file takes precedence; if it cannot be read, the variable is not tried. Nothing is cached,
// so a replaced key file counts from the next call.
std::string EngineSettings::apiKey() const {
    if (!keyFile.empty()) {
        try {
            return trimmed(readFile(keyFile));
        } catch (const PlatformError& error) {
            throw EngineFailure("sa clé d’API est illisible (" + keyFile.string() + ") · " + error.what());
        }
    }
    if (!keyVariable.empty())
        if (const char* value = std::getenv(keyVariable.c_str())) return trimmed(value);
    return "";
}

std::vector<std::string> EngineSettings::addresses() const {
    std::vector<std::string> found;
    std::size_t at = 0;
    // A closing comma leaves at equal to the size, where substr still gives an empty text, which
    // is dropped: "a, ,b," gives a and b.
    while (at <= url.size()) {
        auto comma = url.find(',', at);
        if (comma == std::string::npos) comma = url.size();
        if (auto address = trimmed(url.substr(at, comma - at)); !address.empty()) found.push_back(address);
        at = comma + 1;
    }
    return found;
}

EngineSettings EngineSettings::only(const std::string& address) const {
    EngineSettings one = *this;
    one.url = address;
    return one;
}

std::string settingLine(const std::string& group, const std::string& key, const std::string& value) {
    return "« " + key + " = " + value + " » de [" + group + "]";
}

ListenAddress listenAddress(const std::string& text) {
    // The last colon splits, so ::1:8765 gives host ::1 and port 8765. Port 0 stands for a failed
    // reading, hence host:0 is refused too.
    const auto colon = text.rfind(':');
    ListenAddress address;
    if (colon != std::string::npos && colon > 0) {
        address.host = text.substr(0, colon);
        char* end = nullptr;
        const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
        if (*end == '\0' && end != text.c_str() + colon + 1 && port > 0 && port < 65536) address.port = int(port);
    }
    if (address.port == 0) throw RecorderError("Adresse d’écoute invalide « " + text + " » : il faut hôte:port, par exemple 127.0.0.1:8765.");
    return address;
}

bool ListenAddress::loopback() const { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

}  // namespace recorder
