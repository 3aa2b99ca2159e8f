/*
 * Turns the update server's JSON answer into an UpdateFeed, throwing RecorderError at the first
 * field that fails. The lookup helpers check presence and type before reading a value, so a
 * missing key and a wrong type end in the same message for the user.
 */
#include "update/update_feed.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "model/errors.h"

namespace recorder {
namespace {

constexpr const char* unreadableFeed = "La réponse du serveur de mise à jour est illisible.";

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) throw RecorderError(unreadableFeed);
    return *found;
}

std::string text(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) throw RecorderError(unreadableFeed);
    return value.get<std::string>();
}

bool isHttps(const std::string& address) {
    constexpr std::string_view scheme = "https://";
    if (address.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) return false;
    return true;
}

}  // namespace

UpdateFeed parseUpdateFeed(std::string_view body) {
    // With exceptions off, malformed JSON gives a discarded value. That is not an object, so the
    // next test catches it too.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) throw RecorderError(unreadableFeed);

    auto version = Version::parse(text(json, "version"));
    if (!version) throw RecorderError(unreadableFeed);
    UpdateFeed feed{*version, text(json, "archive"), 0, text(json, "signature")};
    if (!isHttps(feed.archive)) throw RecorderError("L’archive de mise à jour n’est pas servie en HTTPS.");

    const auto& size = member(json, "size");
    // The type test comes first: -5 and 1.5 are not unsigned numbers here, so get() never converts
    // them. 1073741824 is the largest size accepted.
    if (!size.is_number_unsigned() || size.get<std::uint64_t>() == 0 || size.get<std::uint64_t>() > maxArchiveSize)
        throw RecorderError(unreadableFeed);
    feed.size = size.get<std::uint64_t>();
    return feed;
}

}  // namespace recorder
