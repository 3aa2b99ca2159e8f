/*
 * Checks how Backend builds requests, reads answers and carries out whole exchanges with servers
 * on the loopback address. The fixture gives each of its tests separate temporary, token and
 * history directories and makes a Backend from a given endpoint and token. Exchanges hand the
 * returned task to runTask, which turns loop_ until the task ends and keeps either its value or
 * its exception. Failures are then compared as the French text that describe makes of the
 * exception. TMPDIR must be set before an upload is prepared, because the tests count the body
 * files left there.
 */
#include "analysis_client/backend.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <thread>

#include "model/atomic_file.h"
#include "model/records_json.h"
#include "tests/analysis_client/raw_server.h"
#include "tests/analysis_client/run_task.h"
#include "tests/support/analysis_server.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using testing::AnalysisServer;
using testing::RawServer;
using testing::runTask;
using testing::TempDir;

constexpr const char* noToken = "Démarre le serveur local ou renseigne le jeton dans Réglages.";
constexpr const char* unreadable = "Réponse serveur illisible.";
constexpr const char* transcriptJson =
    R"({"segments":[{"id":1,"side":"closer","startMs":0,"endMs":1200,"text":"Bonjour"}],"missing":["client"]})";
// There is no prochaine_action here, so reading this as Insights also needs that key to be
// optional.
constexpr const char* insightsJson =
    R"({"resume":"Appel cordial","besoins":[],"objections":[],"engagements":[],)"
    R"("points_forts":[{"observation":"Écoute","conseil":"Continuer","preuves":[1]}],"coaching":[]})";

// 17 shares no factor with 253, so the pattern repeats only after 253 bytes: seed 1 gives 1, 18,
// 35 and seed 2 gives 2, 19, 36. Swapped tracks or a block written at the wrong place therefore
// fail the comparison.
std::string bytes(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 17 + seed) % 253);
    return content;
}

// Members are built in the order they are declared, so beside_ must stay above bundle_ and
// history_ above store_, whose paths come from them.
class BackendTest : public ::testing::Test {
protected:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    void SetUp() override {
        // Body files go to a directory of this test alone, so leftovers can be counted.
        if (const char* previous = std::getenv("TMPDIR")) previousTmp_ = previous;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        if (previousTmp_) ::setenv("TMPDIR", previousTmp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    // Tests call a method straight on the returned temporary. It lives until the end of the full
    // expression, so it outlasts the runTask call around it; a task kept for a later statement
    // would not have that guarantee. The empty default token makes the client turn to the token
    // file.
    Backend backend(const std::string& endpoint, const std::string& token = "", TransferLimits limits = {}) {
        return Backend(loop_, ServerConfig{endpoint, token}, bundle_, limits);
    }

    // The token is looked up in a server directory next to the bundle path, not inside it.
    // create_directories accepts a directory that is already there.
    void writeTokenFile(const std::string& content) {
        std::filesystem::create_directories(beside_ / "server");
        testing::writeAll(beside_ / "server" / ".recorder-token", content);
    }

    // Upload body files in the temporary directory, with their permissions.
    std::vector<unsigned> bodyFiles() const {
        std::vector<unsigned> found;
        for (const auto& entry : std::filesystem::directory_iterator(tmp_.path()))
            if (entry.path().filename().string().starts_with("recorder-"))
                found.push_back(testing::permissions(entry.path()));
        return found;
    }

    // A stored call with the given tracks.
    Call storedCall(const std::optional<std::string>& closer, const std::optional<std::string>& client) {
        Call call = Call::create("WhatsApp");
        createPrivateDirectories(store_.directory(call.id));
        // nullopt leaves the track file out, while an empty string creates a file of zero bytes;
        // both must count as no audio.
        if (closer) testing::writeAll(store_.directory(call.id) / "closer.wav", *closer);
        if (client) testing::writeAll(store_.directory(call.id) / "client.wav", *client);
        return call;
    }

    ManualLoop loop_;
    TempDir beside_;
    Bundle bundle_{beside_ / "Recorder Vantilmore"};
    TempDir tmp_;
    TempDir history_;
    CallStore store_{history_ / "Recorder Vantilmore"};

private:
    std::optional<std::string> previousTmp_;
};

// ---- Building requests ------------------------------------------------------

TEST_F(BackendTest, RequestCarriesTheTokenTheTypeAndTheQueryInOrder) {
    writeTokenFile("jeton-local\n");
    // The endpoint comes with spaces, a newline and a final slash; without trimming, the path
    // would follow as //v1/transcribe.
    auto request = backend(" http://127.0.0.1:8765/ \n").request(
        "/v1/transcribe", {{"closer", "120"}, {"a b", "é&=?"}, {"format", "wav"}}, "application/octet-stream");
    EXPECT_EQ(request.method, "POST");
    // Names and values are both encoded: the space becomes %20 rather than +, and é becomes its
    // two UTF-8 bytes, %C3%A9. The pairs keep the order given instead of being sorted.
    EXPECT_EQ(request.url, "http://127.0.0.1:8765/v1/transcribe?closer=120&a%20b=%C3%A9%26%3D%3F&format=wav");
    using Header = std::pair<std::string, std::string>;
    EXPECT_EQ(request.headers, (std::vector<Header>{{"Authorization", "Bearer jeton-local"},
                                                    {"Content-Type", "application/octet-stream"}}));

    // A configured token is sent as stored, spaces included.
    auto configured = backend("https://analyse.example", " spaced ").request("/v1/coach", {}, "application/json");
    EXPECT_EQ(configured.url, "https://analyse.example/v1/coach");
    EXPECT_EQ(configured.headers.at(0), Header("Authorization", "Bearer  spaced "));
}

// The token is judged first, so the ftp address without one still reports the token. Only the last
// case, with a usable token, gets as far as the complaint about the endpoint.
TEST_F(BackendTest, RequestRefusesAMissingTokenBeforeTheEndpoint) {
    struct Case {
        std::string endpoint, token, expected;
    };
    // The token with a line break would end its header line and begin another. It is refused
    // outright: the client does not fall back to the valid token file, although the address is
    // 127.0.0.1.
    const std::vector<Case> cases{
        {"ftp://nowhere", "", noToken},
        {"https://analyse.example", "", noToken},  // the token file only serves 127.0.0.1
        {"http://127.0.0.1:8765", "ligne\r\nX-Injected: 1", noToken},
        {"http://localhost:8765", "secret", "Utilise une adresse HTTPS ou http://127.0.0.1 avec son port."},
    };
    // A usable file is present throughout, so a missing token comes from the rules for using the
    // file, not from its absence.
    writeTokenFile("jeton-local");
    for (const auto& c : cases) {
        try {
            backend(c.endpoint, c.token).request("/v1/coach", {}, "application/json");
            ADD_FAILURE() << c.endpoint << " was accepted";
        } catch (const RecorderError& error) {
            EXPECT_EQ(error.message(), c.expected) << c.endpoint;
        }
    }
}

// ---- Reading answers --------------------------------------------------------

TEST(BackendDecode, ReadsEveryKindOfAnswer) {
    struct Case {
        std::optional<long> status;
        std::string body;
        std::string expected;  // "" when the transcript reads
    };
    // A 2xx status has its body decoded; the other statuses look for a message in it and otherwise
    // give the status number. The message must be a non-blank error string in an object: null, an
    // empty string and blanks fall back to the number. A string detail beside it is tolerated, but
    // the 500 case with a numeric code falls back too. Times written as 0.0 and 1200.0 still read
    // as whole milliseconds. Without a status, even a well-formed body is unreadable.
    const std::vector<Case> cases{
        {200, transcriptJson, ""},
        {204, transcriptJson, ""},
        {200, "<html><body>Bienvenue</body></html>", "Donnée JSON illisible."},
        {200, R"({"segments":[]})", "Donnée JSON invalide : « missing » manque."},
        {200, R"({"segments":[], "missing": [)", "Donnée JSON illisible."},
        {200, R"({"segments":[{"id":1,"side":"closer","startMs":0.0,"endMs":1200.0,"text":"Bonjour"}],"missing":["client"]})", ""},
        {401, R"({"error":"Jeton refusé."})", "Jeton refusé."},
        {401, "", "Erreur du serveur (401)."},
        {500, R"({"error":"Panne.","code":7})", "Erreur du serveur (500)."},
        {413, R"({"error":"Trop gros.","detail":"max 512 Mo"})", "Trop gros."},
        {400, R"({"detail":"sans error"})", "Erreur du serveur (400)."},
        {404, R"({"error":null})", "Erreur du serveur (404)."},
        {400, R"({"error":""})", "Erreur du serveur (400)."},
        {400, R"({"error":" \n "})", "Erreur du serveur (400)."},
        {502, "<html>Bad Gateway</html>", "Erreur du serveur (502)."},
        {302, R"(["error"])", "Erreur du serveur (302)."},
        {101, "", "Erreur du serveur (101)."},
        {std::nullopt, transcriptJson, unreadable},
    };
    for (const auto& c : cases) {
        std::string failure;
        try {
            Transcript read = Backend::decode<Transcript>({c.status, c.body});
            EXPECT_EQ(read, decode<Transcript>(transcriptJson));
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        EXPECT_EQ(failure, c.expected) << c.status.value_or(0) << " " << c.body;
    }
}

// The keys are free and may be absent, but a single value that is not a boolean rejects the whole
// answer.
TEST(BackendDecode, HealthIsAnObjectOfBooleans) {
    for (std::string body : {"{}", R"({"ok":true,"gpu":false})"})
        EXPECT_NO_THROW(Backend::decode<HealthStatus>({200, body})) << body;
    for (std::string body : {R"({"ok":"yes"})", R"({"ok":true,"version":2})", "[]", "true", "OK", ""})
        EXPECT_THROW(Backend::decode<HealthStatus>({200, body}), DecodingError) << body;
}

// ---- Exchanges with a real server ----------------------------------------------

TEST_F(BackendTest, TranscribeUploadsBothTracksFromAPrivateFileThatIsThenRemoved) {
    AnalysisServer server;
    server.answer("/v1/transcribe", {200, transcriptJson});
    std::vector<unsigned> filesDuringUpload;
    server.whenReceived([&](const auto&) { filesDuringUpload = bodyFiles(); });
    writeTokenFile("jeton-local\n");
    std::string closer = bytes(1'920'044, 1), client = bytes(480'044, 2);
    Call call = storedCall(closer, client);
    // With no offset for the client, its query value must be 0 rather than absent.
    call.offsets = {{"closer", 250}};

    auto outcome = runTask(loop_, backend(server.endpoint()).transcribe(call, store_));

    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(*outcome.value, decode<Transcript>(transcriptJson));
    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/v1/transcribe");
    using Item = std::pair<std::string, std::string>;
    EXPECT_EQ(received[0].query, (std::vector<Item>{{"closer", "250"}, {"client", "0"}, {"format", "wav"}}));
    EXPECT_EQ(received[0].header("authorization"), "Bearer jeton-local");
    EXPECT_EQ(received[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(received[0].header("cookie"), std::nullopt);
    // 1,920,044 is 0x001D4C2C, sent with its highest byte first. The explicit length 4 is needed
    // because the literal begins with a zero byte, where a plain C string would end.
    EXPECT_EQ(received[0].body.substr(0, 4), std::string("\x00\x1D\x4C\x2C", 4));
    EXPECT_TRUE(received[0].body == std::string("\x00\x1D\x4C\x2C", 4) + closer + client);
    // Equality with a one-element list checks both that there was a single file and that only its
    // owner could read or write it.
    EXPECT_EQ(filesDuringUpload, std::vector<unsigned>{0600});
    EXPECT_TRUE(bodyFiles().empty());
}

TEST_F(BackendTest, TranscribeRemovesTheBodyFileWhateverTheOutcome) {
    AnalysisServer server;
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases{
        {413, R"({"error":"Fichier trop volumineux."})", "Fichier trop volumineux."},
        {413, "", "Erreur du serveur (413)."},
        {401, "", "Erreur du serveur (401)."},
        {200, R"({"segments":"aucun","missing":[]})", "Donnée JSON invalide : « segments » n’est pas une liste."},
    };
    for (const auto& c : cases) {
        server.answer("/v1/transcribe", {c.status, c.body});
        auto outcome = runTask(loop_, backend(server.endpoint(), "secret").transcribe(storedCall("c", "d"), store_));
        EXPECT_EQ(outcome.failure(), c.expected) << c.status;
        EXPECT_TRUE(bodyFiles().empty()) << c.status;
    }

    // Without a usable token the body is still prepared first, then removed.
    auto noServer = runTask(loop_, backend("https://analyse.example").transcribe(storedCall("c", "d"), store_));
    EXPECT_EQ(noServer.failure(), noToken);
    // Both files exist but are empty, so the refusal comes while the body is being prepared and
    // nothing is sent.
    auto noTracks = runTask(loop_, backend(server.endpoint(), "secret").transcribe(storedCall("", ""), store_));
    EXPECT_EQ(noTracks.failure(), "Aucune piste audio disponible pour la transcription.");
    EXPECT_TRUE(bodyFiles().empty());
    // The four cases are the sole requests received, which shows that the run without tracks never
    // reached the server.
    EXPECT_EQ(server.received().size(), cases.size());
}

TEST_F(BackendTest, CoachSendsTheCompactTranscript) {
    AnalysisServer server;
    server.answer("/v1/coach", {200, insightsJson});
    Transcript transcript = decode<Transcript>(transcriptJson);

    auto outcome = runTask(loop_, backend(server.endpoint(), "  secret").coach(transcript));

    ASSERT_EQ(outcome.failure(), "");
    EXPECT_EQ(*outcome.value, decode<Insights>(insightsJson));
    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/v1/coach");
    EXPECT_TRUE(received[0].query.empty());
    // The prefix ends in one space and the token begins with two, hence three.
    EXPECT_EQ(received[0].header("authorization"), "Bearer   secret");
    EXPECT_EQ(received[0].header("content-type"), "application/json");
    EXPECT_EQ(received[0].body, encode(transcript));
    // An unset failed list is left out of the JSON altogether, not written as null.
    EXPECT_EQ(received[0].body.find("failed"), std::string::npos);
}

TEST_F(BackendTest, ALiveStretchIsSentWithItsSideAndPlaceAndAnOlderServerSaysItHasNoCaptions) {
    AnalysisServer server;
    server.answer("/v1/live", {200, transcriptJson});
    auto outcome = runTask(loop_, backend(server.endpoint(), "secret").live(Side::client, 12500, "RIFF…"));
    ASSERT_EQ(outcome.failure(), "");
    // The outer optional says the task succeeded; the inner one is the method's own result and
    // says whether the server offers captions.
    ASSERT_TRUE(outcome.value->has_value());
    EXPECT_EQ(**outcome.value, decode<Transcript>(transcriptJson).segments);
    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/v1/live");
    EXPECT_EQ(received[0].query, (std::vector<std::pair<std::string, std::string>>{{"side", "client"}, {"at", "12500"}}));
    EXPECT_EQ(received[0].header("content-type"), "audio/wav");
    EXPECT_EQ(received[0].body, "RIFF…");

    // An unknown path becomes an empty result, not a failure, so a caller can tell an absent
    // feature from an error such as the 401 below.
    AnalysisServer older;  // every path unknown
    auto none = runTask(loop_, backend(older.endpoint(), "secret").live(Side::closer, 0, "RIFF"));
    ASSERT_EQ(none.failure(), "");
    EXPECT_FALSE(none.value->has_value());
    server.answer("/v1/live", {401, R"({"error":"Jeton refusé."})"});
    EXPECT_NE(runTask(loop_, backend(server.endpoint(), "secret").live(Side::closer, 0, "RIFF")).failure(), "");
}

TEST_F(BackendTest, CheckAsksForHealthWithAGet) {
    AnalysisServer server;
    server.answer("/health", {200, R"({"ok":true})"});
    writeTokenFile("jeton-local");

    EXPECT_EQ(runTask(loop_, backend(server.endpoint()).check()).failure(), "");

    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].path, "/health");
    EXPECT_EQ(received[0].header("authorization"), "Bearer jeton-local");
    EXPECT_EQ(received[0].header("content-type"), std::nullopt);

    // Replaces the earlier answer for this path. Status 200 is not enough: the body must also
    // decode as booleans.
    server.answer("/health", {200, R"({"ok":"oui"})"});
    EXPECT_EQ(runTask(loop_, backend(server.endpoint()).check()).failure(),
              "Donnée JSON invalide : « ok » n’est pas un booléen.");
}

TEST_F(BackendTest, RedirectsAreReadAsTheAnswer) {
    AnalysisServer server;
    // If the client followed a redirect it would find this valid answer and the check would
    // succeed, so the failures below show that it stops at the first reply.
    server.answer("/elsewhere", {200, "{}"});
    const std::vector<std::pair<int, std::string>> cases{
        {301, ""}, {302, "<html>Moved</html>"}, {307, R"({"error":"Adresse déplacée."})"}};
    for (const auto& [status, body] : cases) {
        server.answer("/health", {status, body, "application/json", {{"Location", server.endpoint() + "/elsewhere"}}});
        auto outcome = runTask(loop_, backend(server.endpoint(), "secret").check());
        std::string expected = body.starts_with("{") ? "Adresse déplacée."
                                                     : "Erreur du serveur (" + std::to_string(status) + ").";
        EXPECT_EQ(outcome.failure(), expected);
    }
    for (const auto& received : server.received()) EXPECT_EQ(received.path, "/health");
}

TEST_F(BackendTest, ContentTypeDoesNotMatterOnlyTheBody) {
    AnalysisServer server;
    server.answer("/v1/coach", {200, insightsJson, "text/plain"});
    EXPECT_EQ(runTask(loop_, backend(server.endpoint(), "secret").coach({})).failure(), "");
    server.answer("/v1/coach", {200, "<html><p>Connexion requise</p></html>", "text/html"});
    EXPECT_EQ(runTask(loop_, backend(server.endpoint(), "secret").coach({})).failure(), "Donnée JSON illisible.");
}

TEST_F(BackendTest, AnswersThatAreBrokenOrTooLargeFailCleanly) {
    RawServer garbage(std::string("\x16\x03\x01 binary garbage\r\n\r\n"));
    EXPECT_EQ(runTask(loop_, backend(garbage.endpoint(), "secret").check()).failure(), unreadable);

    // The header promises 400 bytes, but six arrive before the connection closes.
    RawServer truncated(std::string("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"ok\":"));
    std::string failure = runTask(loop_, backend(truncated.endpoint(), "secret").check()).failure();
    EXPECT_NE(failure, "");
    EXPECT_NE(failure, "Donnée JSON illisible.");  // the transfer itself failed, nothing was decoded

    AnalysisServer server;
    // This is valid JSON of 300,002 bytes and would decode as an empty object; the limit of
    // 100,000 is what makes it fail.
    server.answer("/health", {200, "{" + std::string(300'000, ' ') + "}"});
    TransferLimits small{.maxResponseBytes = 100'000};
    EXPECT_EQ(runTask(loop_, backend(server.endpoint(), "secret", small).check()).failure(), unreadable);
}

TEST_F(BackendTest, ASilentOrAbsentServerEndsTheExchange) {
    RawServer silent(std::nullopt);
    // One second is far below the 60 that runTask allows, so the client's own timeout must end the
    // exchange.
    TransferLimits impatient{.stallTimeout = std::chrono::seconds(1)};
    auto stalled = runTask(loop_, backend(silent.endpoint(), "secret", impatient).check());
    EXPECT_TRUE(stalled.done);
    EXPECT_NE(stalled.failure(), "");
    auto stalledUpload =
        runTask(loop_, backend(silent.endpoint(), "secret", impatient).transcribe(storedCall("c", "d"), store_));
    EXPECT_TRUE(stalledUpload.done);
    EXPECT_NE(stalledUpload.failure(), "");
    EXPECT_TRUE(bodyFiles().empty());

    // The temporary server is destroyed at the end of this statement, which closes its listening
    // socket; the endpoint string outlives it and names a port where it no longer listens.
    std::string closedEndpoint = RawServer(std::nullopt).endpoint();
    auto refused = runTask(loop_, backend(closedEndpoint, "secret").check());
    ASSERT_TRUE(refused.error);
    EXPECT_THROW(std::rethrow_exception(refused.error), PlatformError);
}

// A certificate the system does not trust must stop the exchange before any request is sent.
TEST_F(BackendTest, HttpsRefusesAnUntrustedCertificate) {
    const std::filesystem::path data = RECORDER_ANALYSIS_CLIENT_TEST_DATA;
    httplib::SSLServer server((data / "loopback-cert.pem").c_str(), (data / "loopback-key.pem").c_str());
    ASSERT_TRUE(server.is_valid());
    // A plain bool is enough although the server thread writes it, because it is read after that
    // thread has been joined.
    bool asked = false;
    server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
        asked = true;
        response.set_content("{}", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto outcome = runTask(loop_, backend("https://127.0.0.1:" + std::to_string(port), "secret").check());
    server.stop();
    serving.join();

    EXPECT_NE(outcome.failure().find("certificate"), std::string::npos) << outcome.failure();
    EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace recorder
