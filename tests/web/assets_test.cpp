#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "web/assets.h"

namespace recorder::RecorderWebView {
namespace {

using recorder::testing::TempDir;
using recorder::testing::writeAll;

class AssetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(resources / "ui" / "ui");
        writeAll(resources / "ui" / "index.html", "<!doctype html>page");
        writeAll(resources / "ui" / "history.js", "script");
        writeAll(resources / "ui" / "recorder.css", "style");
        writeAll(resources / "ui" / "ZalandoSans.woff2", std::string("wOF2\0\x01", 6));
        // Files that exist but must never be served.
        writeAll(resources / "ui" / "ui" / "index.html", "nested");
        writeAll(resources / "ui" / "notes.txt", "other");
        writeAll(resources / "secret.css", "outside");
    }

    TempDir home;
    std::filesystem::path resources = home / "resources";
};

TEST_F(AssetsTest, ServesEachPageFileWithItsTypeAndEncoding) {
    Assets assets(resources);
    struct Case {
        std::string url;
        Asset expected;
    };
    const Case cases[] = {
        {"recorder-ui://local/index.html", {"<!doctype html>page", "text/html", "utf-8"}},
        {"recorder-ui://local/history.js", {"script", "application/javascript", "utf-8"}},
        {"recorder-ui://local/recorder.css", {"style", "text/css", "utf-8"}},
        {"recorder-ui://local/ZalandoSans.woff2", {std::string("wOF2\0\x01", 6), "font/woff2", std::nullopt}},
        {"recorder-ui://local/index.html?x=1", {"<!doctype html>page", "text/html", "utf-8"}},
        {"recorder-ui://local/index.html#top", {"<!doctype html>page", "text/html", "utf-8"}},
        {"recorder-ui://local/recorder.css?v=2#a/b", {"style", "text/css", "utf-8"}},
        {"RECORDER-UI://local/history.js", {"script", "application/javascript", "utf-8"}},
    };
    for (const auto& c : cases) {
        auto asset = assets.serve(c.url);
        ASSERT_TRUE(asset.has_value()) << c.url;
        EXPECT_EQ(*asset, c.expected) << c.url;
    }
}

TEST_F(AssetsTest, RefusesEverythingElseAsAMissingFile) {
    Assets assets(resources);
    const char* urls[] = {
        "recorder-ui://local/ui/index.html",      // a directory level, even though the file exists
        "recorder-ui://local//index.html",
        "recorder-ui://local/./index.html",
        "recorder-ui://local/../secret.css",
        "recorder-ui://local/..%2Fsecret.css",
        "recorder-ui://local/%2e%2e/ui/index.html",
        "recorder-ui://local/%2E%2E%2Fui%2Findex.html",
        "recorder-ui://local/\xC0\xAE\xC0\xAE/ui/index.html",  // ".." in overlong UTF-8
        "recorder-ui://local/\xC0\xAFindex.html",                 // "/" in overlong UTF-8
        "recorder-ui://local/index.html\xC0\x80",                  // NUL in overlong UTF-8
        "recorder-ui://local/ui%2Findex.html",
        "recorder-ui://local/index%2Ehtml",
        "recorder-ui://local/index.html/",
        "recorder-ui://local/notes.txt",           // exists, not a page file
        "recorder-ui://local/",
        "recorder-ui://local",
        "recorder-ui://other/index.html",
        "recorder-ui://LOCAL/index.html",
        "recorder-ui://local:80/index.html",
        "recorder-ui://user@local/index.html",
        "recorder-ui:/local/index.html",
        "recorder-ui:index.html",
        "https://local/index.html",
        "file:///etc/passwd",
        "",
        "recorder-ui://local/INDEX.HTML",
    };
    for (const char* url : urls) EXPECT_EQ(assets.serve(url), std::nullopt) << url;
    EXPECT_EQ(assets.serve(std::string_view("recorder-ui://local/recorder.css\0x", 34)), std::nullopt);
}

TEST_F(AssetsTest, AnUnreadableFileIsMissing) {
    std::filesystem::remove(resources / "ui" / "recorder.css");
    std::filesystem::remove(resources / "ui" / "history.js");
    std::filesystem::create_directory(resources / "ui" / "history.js");  // a directory under the name
    Assets assets(resources);
    EXPECT_EQ(assets.serve("recorder-ui://local/recorder.css"), std::nullopt);
    EXPECT_EQ(assets.serve("recorder-ui://local/history.js"), std::nullopt);
    EXPECT_TRUE(assets.serve("recorder-ui://local/index.html").has_value());
    EXPECT_EQ(Assets(home / "nowhere").serve("recorder-ui://local/index.html"), std::nullopt);
}

}  // namespace
}  // namespace recorder::RecorderWebView
