#include <gtest/gtest.h>

#include "model/errors.h"
#include "model/records.h"

namespace recorder {
namespace {

std::optional<std::string> addressOf(const std::string& endpoint) {
    try {
        return ServerConfig{endpoint, ""}.address().text();
    } catch (const RecorderError& error) {
        EXPECT_EQ(error.message(), "Utilise une adresse HTTPS ou http://127.0.0.1 avec son port.");
        return std::nullopt;
    }
}

TEST(ServerAddress, AcceptsHttpsAndTheLoopbackAddress) {
    const std::pair<const char*, const char*> accepted[] = {
        {"http://127.0.0.1:8765", "http://127.0.0.1:8765"},
        {"  http://127.0.0.1:8765\n", "http://127.0.0.1:8765"},
        {"\u00a0http://127.0.0.1:8765\u2028", "http://127.0.0.1:8765"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://127.0.0.1/", "http://127.0.0.1/"},
        {"https://analyse.example.fr", "https://analyse.example.fr"},
        {"https://analyse.example.fr:8443/", "https://analyse.example.fr:8443/"},
        {"https://10.0.0.4", "https://10.0.0.4"},
        {"https://[::1]:9000", "https://[::1]:9000"},
    };
    for (auto [endpoint, expected] : accepted) EXPECT_EQ(addressOf(endpoint), expected) << endpoint;
}

TEST(ServerAddress, RefusesEverythingElse) {
    const char* refused[] = {
        "http://localhost:8765",       // a loopback name is not the loopback address
        "http://127.0.0.2:8765",       // another loopback address
        "http://[::1]:8765",           //
        "http://192.168.1.20:8765",    // a private network over plain http
        "https://example.fr/api",      // any path but "/"
        "https://example.fr?",         // an empty query is still a query
        "https://example.fr#",         // and an empty fragment a fragment
        "https://example.fr/?x=1",     //
        "https://user@example.fr",     // user
        "https://user:pw@example.fr",  // password
        "https://@example.fr",         // empty user
        "127.0.0.1:8765",              // no scheme
        "example.fr",                  //
        "ftp://example.fr",            // another scheme
        "HTTPS://example.fr",          // schemes compare as exact text
        "https://",                    // no host
        "https:///",                   //
        "https:example.fr",            // no authority
        "https://exa mple.fr",         // not a URL
        "https://example.fr:80a",      //
        "https://example.fr:99999",    //
        "",                            //
    };
    for (const char* endpoint : refused) EXPECT_EQ(addressOf(endpoint), std::nullopt) << endpoint;
}

}  // namespace
}  // namespace recorder
