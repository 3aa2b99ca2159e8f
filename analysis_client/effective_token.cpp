/*
 * Picks the bearer token through a chain of fallbacks that ends in an empty string instead of an
 * exception when the address or the file cannot be read.
 */
#include "analysis_client/effective_token.h"

#include <simdjson.h>

#include "model/atomic_file.h"
#include "model/errors.h"
#include "model/text.h"

namespace recorder {

std::string effectiveToken(const ServerConfig& config, const Bundle& bundle) {
    if (!config.token.empty()) return config.token;
    try {
        // The host is compared as text, so "localhost" does not qualify.
        if (config.address().host != "127.0.0.1") return {};
    } catch (const RecorderError&) {
        return {};
    }
    std::string content;
    try {
        content = readFile(bundle.beside() / "server" / ".recorder-token");
    } catch (const PlatformError&) {
        return {};
    }
    if (!simdjson::validate_utf8(content.data(), content.size())) return {};
    return std::string(trimWhitespace(content));
}

}  // namespace recorder
