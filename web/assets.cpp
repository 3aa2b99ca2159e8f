#include "web/assets.h"

#include <array>
#include <exception>

#include "model/atomic_file.h"

namespace recorder::RecorderWebView {
namespace {

struct PageFile {
    std::string_view name;
    std::string_view mimeType;
    bool text;
};

// The page's scripts are ES modules: WebKit runs a module only when it is served with a JavaScript type.
constexpr std::array<PageFile, 14> pageFiles{{
    {"index.html", "text/html", true},
    {"main.js", "text/javascript", true},
    {"wire.js", "text/javascript", true},
    {"calls.js", "text/javascript", true},
    {"dom.js", "text/javascript", true},
    {"format.js", "text/javascript", true},
    {"capture.js", "text/javascript", true},
    {"history.js", "text/javascript", true},
    {"details.js", "text/javascript", true},
    {"metrics.js", "text/javascript", true},
    {"settings.js", "text/javascript", true},
    {"live.js", "text/javascript", true},
    {"recorder.css", "text/css", true},
    {"ZalandoSans.woff2", "font/woff2", false},
}};

constexpr std::string_view prefix = "recorder-ui://local/";

const PageFile* find(std::string_view name) {
    for (const auto& file : pageFiles)
        if (file.name == name) return &file;
    return nullptr;
}

bool startsWithIgnoringSchemeCase(std::string_view url) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = url[i];
        // URL schemes are case-insensitive; the host and the path are compared exactly.
        if (i < std::string_view("recorder-ui").size() && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

Assets::Assets(std::filesystem::path resources) : directory_(std::move(resources) / "ui") {}

std::optional<std::string_view> Assets::fileName(std::string_view url) {
    if (!startsWithIgnoringSchemeCase(url)) return std::nullopt;
    std::string_view path = url.substr(prefix.size());
    path = path.substr(0, path.find('#'));
    path = path.substr(0, path.find('?'));
    // The name must match as it is: no directory level and no escapes, so nothing else can be reached.
    const PageFile* file = find(path);
    if (!file) return std::nullopt;
    return file->name;
}

std::optional<Asset> Assets::serve(std::string_view url) const {
    auto name = fileName(url);
    if (!name) return std::nullopt;
    const PageFile& file = *find(*name);
    try {
        Asset asset{readFile(directory_ / std::string(file.name)), std::string(file.mimeType), std::nullopt};
        if (file.text) asset.encoding = "utf-8";
        return asset;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace recorder::RecorderWebView
