#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace recorder::RecorderWebView {

// One file of the page, ready to be answered to the web view.
struct Asset {
    std::string bytes;
    std::string mimeType;
    std::optional<std::string> encoding;  // text encoding name; none for binary types

    bool operator==(const Asset&) const = default;
};

// The page's files: exactly index.html, its script modules (main.js and those it imports), recorder.css
// and ZalandoSans.woff2, read from <resources>/ui and addressed at the root of recorder-ui://local/.
class Assets {
public:
    explicit Assets(std::filesystem::path resources);

    // The file a request URL names, or nothing: the missing-file answer for another scheme or host,
    // a port or user, a file not in the list, any directory level, any percent-escape, or an
    // unreadable file. A query or a fragment plays no part.
    std::optional<Asset> serve(std::string_view url) const;

    // The file name a request URL names when it is one of the page's files; no file is read.
    static std::optional<std::string_view> fileName(std::string_view url);

private:
    std::filesystem::path directory_;
};

}  // namespace recorder::RecorderWebView
