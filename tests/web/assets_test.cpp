/*
 * Checks which recorder-ui URLs Assets::serve() answers, and with what bytes, type and encoding.
 * The first tests use a small resource tree made on disk, with files placed where a careless
 * lookup would find them; a refusal is an empty optional, the same as for a missing file. The last
 * test takes the real page instead and follows its module imports through the same serve() call,
 * comparing what the page loads with what is served.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "web/assets.h"

namespace recorder::RecorderWebView {
namespace {

using recorder::testing::readAll;
using recorder::testing::TempDir;
using recorder::testing::writeAll;

class AssetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Also creates the outer ui directory, which the writes below need.
        std::filesystem::create_directories(resources / "ui" / "ui");
        writeAll(resources / "ui" / "index.html", "<!doctype html>page");
        writeAll(resources / "ui" / "main.js", "script");
        writeAll(resources / "ui" / "recorder.css", "style");
        // The length is given because the bytes hold a NUL: without it the string would end after
        // "wOF2", at 4 bytes instead of 6.
        writeAll(resources / "ui" / "ZalandoSans.woff2", std::string("wOF2\0\x01", 6));
        // Files that exist but must never be served.
        writeAll(resources / "ui" / "ui" / "index.html", "nested");
        writeAll(resources / "ui" / "notes.txt", "other");
        writeAll(resources / "ui" / "recorder.js", "a script that is not a module of the page");
        writeAll(resources / "secret.css", "outside");
    }

    // Must be declared before resources, which is built from it.
    TempDir home;
    std::filesystem::path resources = home / "resources";
};

TEST_F(AssetsTest, ServesEachPageFileWithItsTypeAndEncoding) {
    Assets assets(resources);
    struct Case {
        std::string url;
        Asset expected;
    };
    // A query or fragment does not take part in the lookup, even with a slash in it as in "#a/b",
    // and the scheme may be in capitals. The font is binary and so comes without an encoding.
    const Case cases[] = {
        {"recorder-ui://local/index.html", {"<!doctype html>page", "text/html", "utf-8"}},
        {"recorder-ui://local/main.js", {"script", "text/javascript", "utf-8"}},
        {"recorder-ui://local/recorder.css", {"style", "text/css", "utf-8"}},
        {"recorder-ui://local/ZalandoSans.woff2", {std::string("wOF2\0\x01", 6), "font/woff2", std::nullopt}},
        {"recorder-ui://local/index.html?x=1", {"<!doctype html>page", "text/html", "utf-8"}},
        {"recorder-ui://local/index.html#top", {"<!doctype html>page", "text/html", "utf-8"}},
        {"recorder-ui://local/recorder.css?v=2#a/b", {"style", "text/css", "utf-8"}},
        {"RECORDER-UI://local/main.js", {"script", "text/javascript", "utf-8"}},
    };
    for (const auto& c : cases) {
        auto asset = assets.serve(c.url);
        // Stops the test here, because the next line reads the optional's content.
        ASSERT_TRUE(asset.has_value()) << c.url;
        EXPECT_EQ(*asset, c.expected) << c.url;
    }
}

TEST_F(AssetsTest, RefusesEverythingElseAsAMissingFile) {
    Assets assets(resources);
    // Percent escapes are not decoded: "index%2Ehtml" would otherwise name a served file. Apart
    // from the scheme, the match is exact, so capitals in the host or file name, a port or a user
    // name are all refused.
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
        "recorder-ui://local/recorder.js",         // exists, not one of the page's modules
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
    // The URL up to recorder.css is 32 characters; the NUL and the "x" make 34. The explicit
    // length carries the view past the NUL, where a C string would stop and name a file that is
    // served.
    EXPECT_EQ(assets.serve(std::string_view("recorder-ui://local/recorder.css\0x", 34)), std::nullopt);
}

TEST_F(AssetsTest, AnUnreadableFileIsMissing) {
    // The files are changed before Assets is built, so the test holds whether they are read at
    // construction or on request.
    std::filesystem::remove(resources / "ui" / "recorder.css");
    std::filesystem::remove(resources / "ui" / "main.js");
    std::filesystem::create_directory(resources / "ui" / "main.js");  // a directory under the name
    Assets assets(resources);
    EXPECT_EQ(assets.serve("recorder-ui://local/recorder.css"), std::nullopt);
    EXPECT_EQ(assets.serve("recorder-ui://local/main.js"), std::nullopt);
    EXPECT_TRUE(assets.serve("recorder-ui://local/index.html").has_value());
    // A resource directory that does not exist is no error at construction either; each file is
    // just missing.
    EXPECT_EQ(Assets(home / "nowhere").serve("recorder-ui://local/index.html"), std::nullopt);
}

// The built page: the modules index.html loads and every module imported from there, file by file. WebKit
// runs a module only when it comes with a JavaScript type; one that is not served stops the whole page.
TEST(PageModules, EveryModuleThePageImportsIsServedAsJavaScript) {
    // The built resources, whose path must be defined when the test is compiled, and not the small
    // tree of the fixture.
    const std::filesystem::path resources = RECORDER_RESOURCES;
    Assets assets(resources);
    std::set<std::string> reached;
    std::vector<std::string> pending;
    auto reach = [&](const std::string& name) {
        // insert() reports true only for a new name, so each module is queued once and modules
        // that import each other do not keep the loop going.
        if (reached.insert(name).second) pending.push_back(name);
    };
    const std::string page = readAll(resources / "ui" / "index.html");
    const std::regex loaded(R"(<script type="module" src="([^"]+)\")");
    for (std::sregex_iterator it(page.begin(), page.end(), loaded), end; it != end; ++it) reach((*it)[1]);
    // The page itself names a single module; all others must be found through imports.
    EXPECT_EQ(reached, std::set<std::string>{"main.js"});

    // Matches the quoted name right after import or from: "import { a } from './b.js'" gives
    // "./b.js". A call such as import('./b.js') is not matched, because of the parenthesis before
    // the quote.
    const std::regex imported(R"(\b(?:import|from)\s*['"]([^'"]+)['"])");
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        // Kept in a local for the whole round, since the search below walks over its bytes while
        // reach() adds names.
        auto asset = assets.serve("recorder-ui://local/" + name);
        ASSERT_TRUE(asset.has_value()) << name << " is loaded but not served";
        EXPECT_EQ(asset->mimeType, "text/javascript") << name;
        EXPECT_EQ(asset->encoding, "utf-8") << name;
        for (std::sregex_iterator it(asset->bytes.begin(), asset->bytes.end(), imported), end; it != end; ++it) {
            const std::string specifier = (*it)[1];
            // The modules sit side by side at the root of the scheme.
            ASSERT_TRUE(specifier.starts_with("./")) << name << " imports " << specifier;
            // Without its first two characters, "./b.js" becomes "b.js", the form in which names
            // are stored and put into the URL.
            reach(specifier.substr(2));
        }
    }
    // Guards the test itself: if the pattern stopped matching the built files, the loop would end
    // after main.js and prove nothing.
    EXPECT_GT(reached.size(), 1u) << "no import was followed";
    // And nothing is served as a module that the page does not load.
    for (const auto& file : std::filesystem::directory_iterator(resources / "ui")) {
        const std::string name = file.path().filename().string();
        // A script in the directory that serve() refuses is allowed; only one that is served must
        // have been reached.
        if (file.path().extension() == ".js" && assets.serve("recorder-ui://local/" + name)) {
            EXPECT_TRUE(reached.count(name)) << name << " is served but never loaded";
        }
    }
}

}  // namespace
}  // namespace recorder::RecorderWebView
