/*
 * Works out which application a process belongs to from the text of its cgroup file. appScopeOf()
 * picks the lines that carry systemd's hierarchy and offers each path's parts, deepest first, to
 * parseUnit(), which takes the unit name apart and undoes its escapes. The first name that parses
 * wins, and anything else yields no value.
 */
#include "capture/applications/app_scope.h"

#include <vector>

namespace recorder {
namespace {

// systemd writes a unit name's '-' inside a part, and other bytes, as "\xNN".
std::string unescape(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs all four characters of an escape: "\x2d" becomes 2 * 16 + 13 = 45, a '-'. A
        // cut-off or non-hex escape is copied unchanged.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            int high = hex(text[i + 2]), low = hex(text[i + 3]);
            if (high >= 0 && low >= 0) {
                plain.push_back(static_cast<char>(high * 16 + low));
                i += 3;
                continue;
            }
        }
        plain.push_back(text[i]);
    }
    return plain;
}

// Keeps empty parts, so "a--b" gives three and an empty text gives one. The views point into the
// caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<AppScope> parseUnit(std::string_view unit) {
    constexpr std::string_view scope = ".scope", service = ".service", prefix = "app-";
    std::string_view name = unit;
    bool isScope = false;
    if (name.ends_with(scope)) {
        name.remove_suffix(scope.size());
        isScope = true;
    } else if (name.ends_with(service)) {
        name.remove_suffix(service.size());
    } else {
        return std::nullopt;
    }
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    if (isScope) {
        // The random part ends a scope's name.
        auto dash = name.rfind('-');
        // A scope without a further '-' has no random part to drop and is refused, as
        // "app-editor.scope" is.
        if (dash == std::string_view::npos) return std::nullopt;
        name = name.substr(0, dash);
    } else if (auto at = name.find('@'); at != std::string_view::npos) {
        name = name.substr(0, at);
    }
    // Splitting comes before unescaping, so that an escaped '-' inside a part is not taken for a
    // separator.
    auto parts = split(name, '-');
    for (auto part : parts)
        if (part.empty()) return std::nullopt;
    AppScope result;
    result.unit = std::string(unit);
    if (parts.size() == 1) {
        result.appID = unescape(parts[0]);
    } else if (parts.size() == 2) {
        result.launcher = unescape(parts[0]);
        result.appID = unescape(parts[1]);
    } else {
        return std::nullopt;
    }
    return result;
}

}  // namespace

std::optional<AppScope> appScopeOf(std::string_view cgroup) {
    for (auto line : split(cgroup, '\n')) {
        // "0::/path" for the unified hierarchy, "1:name=systemd:/path" beside the legacy ones.
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        // Only the first two colons separate fields; later ones belong to the path.
        auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        auto controllers = line.substr(first + 1, second - first - 1);
        // Lines of other controllers, such as "4:memory:/path", are passed over.
        if (!controllers.empty() && controllers != "name=systemd") continue;
        // The deepest unit of the path: an application may make groups of its own inside its scope.
        auto units = split(line.substr(second + 1), '/');
        for (auto unit = units.rbegin(); unit != units.rend(); ++unit)
            if (auto scope = parseUnit(*unit)) return scope;
    }
    return std::nullopt;
}

}  // namespace recorder
