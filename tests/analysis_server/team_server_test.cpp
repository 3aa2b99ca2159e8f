// The analysis server as a team's: refusals that always reach the client, a
// token per seller, HTTPS, several engines, and calls that wait their turn. Real
// sockets on 127.0.0.1, real TLS, the real program for what IT types.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "analysis_client/backend.h"
#include "analysis_server/access.h"
#include "analysis_server/access_token.h"
#include "analysis_server/analysis.h"
#include "analysis_server/call_queue.h"
#include "analysis_server/connection_limits.h"
#include "analysis_server/curl_chat_engine.h"
#include "analysis_server/curl_transcription_engine.h"
#include "analysis_server/engine_pool.h"
#include "analysis_server/httplib_analysis_server.h"
#include "analysis_server/openssl_tls_context.h"
#include "analysis_server/seller_file.h"
#include "analysis_server/wav_track.h"
#include "model/atomic_file.h"
#include "model/records_json.h"
#include "tests/analysis_client/run_task.h"
#include "tests/analysis_server/fake_engines.h"
#include "tests/analysis_server/speech_fixture.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeEngines;
using testing::TempDir;
using testing::connectFrom;
using Hearing = FakeEngines::Hearing;

constexpr const char* refusedToken =
    "Jeton refusé par le serveur d’analyse : démarre le serveur local ou vérifie le jeton dans Réglages.";

// Goes through the shell, so a caller quotes its own arguments and may pass a pipeline. The
// redirection is added at the end and so applies to the last command, whose exit status is also
// the one reported. A command ended by a signal gives -1.
std::string run(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // Waits for the command to end and returns a wait status, not an exit code, hence the macros
    // on the next line.
    const int code = ::pclose(pipe);
    if (status) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    return output;
}

// The arguments reach the shell as they are: a name with a space needs its own quotes, as in
// --ajouter-vendeur 'Marie Dupont'.
std::string program(const std::filesystem::path& config, const std::string& arguments, int* status = nullptr) {
    return run(std::string(SERVER_PROGRAM) + " --config '" + config.string() + "' " + arguments, status);
}

// Each side that has a length holds the same single sentence one second in, so the tests expect
// one segment per side whatever the length: callBody(6, 6) gives two, and callBody(18) one
// sentence followed by a longer silence.
std::string callBody(double closerSeconds, double clientSeconds = 0) {
    const auto& s = testing::callSentences();
    auto track = [&](double seconds) {
        // A side of zero seconds is an empty string, not a WAV file without samples. In the upload
        // body the client's part is then simply absent after the closer's file.
        return seconds > 0 ? wavFile(testing::speechTrack({{1.0, s[0]}}, seconds).samples) : std::string();
    };
    return testing::uploadBody(track(closerSeconds), track(clientSeconds));
}

// Everything the server writes to stderr meanwhile.
class CapturedLog {
public:
    // Redirects descriptor 2 itself, so whatever this process writes to stderr is caught, by any
    // library or thread. The flush comes first to send text already buffered to its old
    // destination, and the duplicate is taken before descriptor 2 is replaced, or there would be
    // nothing to go back to.
    CapturedLog() : file_(folder_ / "journal.txt") {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Gives stderr back even when a failed ASSERT leaves the test before text() is called.
    ~CapturedLog() { restore(); }
    // Ends the capture: what is written afterwards goes to the real stderr. Call it once the
    // server under test is gone, so that its last lines are in the file.
    std::string text() {
        restore();
        return readFile(file_);
    }

private:
    // Runs twice when text() has been called, the second time from the destructor; saved_ at -1
    // marks the work as done. The flush must come before descriptor 2 is switched back, or
    // buffered lines would miss the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    // Has to stay declared before file_, whose path is built from it in the constructor.
    TempDir folder_;
    std::filesystem::path file_;
    int saved_ = -1;
};

// The server with the engines given, the sellers of a file and a call queue, in this process.
class TeamServer {
public:
    // Builds the server from the bottom up, since each layer is handed pointers or references to
    // the one below: engines, pools, analysis, access and queue, then the HTTP server. Without a
    // TLS context it speaks plain HTTP. The token and the sellers come from files in the folder
    // given, so two servers on one folder share them.
    TeamServer(std::vector<std::string> urls, const std::filesystem::path& folder, std::shared_ptr<TlsContext> tls = nullptr,
               std::chrono::seconds longestWait = 1800s, std::chrono::seconds shortest = 120s)
        : localToken(ensureAccessToken(folder / ".recorder-token")), sellers_(folder / "vendeurs.json") {
        for (const auto& url : urls) {
            EngineSettings s;
            s.url = url;
            s.shortestBudget = shortest;
            // Keeps the audio's length from outweighing a short budget: at 0.01, a 6 s track
            // accounts for 0.06 s, against the 1 s given as the shortest.
            if (shortest < 120s) s.budgetPerAudioSecond = 0.01;
            engines_.push_back(std::make_unique<CurlTranscriptionEngine>(s));
            chats_.push_back(std::make_unique<CurlChatEngine>(s));
        }
        // The pools receive plain pointers; engines_ and chats_ keep the ownership and must
        // outlive them.
        std::vector<TranscriptionEngine*> heard;
        for (auto& e : engines_) heard.push_back(e.get());
        std::vector<ChatEngine*> chats;
        for (auto& e : chats_) chats.push_back(e.get());
        pool_ = std::make_unique<TranscriptionPool>(heard, 1, 60s);
        chatPool_ = std::make_unique<ChatPool>(chats, 1, 60s);
        analysis_ = std::make_unique<Analysis>(pool_.get(), chatPool_.get(), 8192);
        access_ = std::make_unique<Access>(localToken, &sellers_);
        // Takes its slots from the pool's scheduler, so the pool has to exist by now.
        queue_ = std::make_unique<CallQueue>(pool_->scheduler().slots(), longestWait);
        server_ = std::make_unique<HttplibAnalysisServer>(*analysis_, *access_, *queue_, std::move(tls));
        // Port 0 lets the system pick a free one, which bind returns. Several servers can thus run
        // in one test without colliding.
        port = server_->bind("127.0.0.1", 0);
        // serve() keeps its thread until stop() is called. The constructor then waits for
        // serving(), so a test can send its first request as soon as the object exists.
        thread_ = std::thread([this] { server_->serve(); });
        while (!server_->serving()) std::this_thread::sleep_for(1ms);
    }
    // The thread has to be joined before any member is destroyed, as it runs inside server_, and
    // it only ends after stop().
    ~TeamServer() {
        server_->stop();
        thread_.join();
    }

    // Opens a new connection for each call. The answer comes only once the audio has been
    // transcribed, after any wait in the queue, hence the long read timeout. With no answer at all
    // the result is false, so callers test it before reading the status.
    httplib::Result transcribe(const std::string& body, const std::string& token) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        return client.Post("/v1/transcribe?closer=0&client=0&format=wav", {{"Authorization", "Bearer " + token}}, body,
                           "application/octet-stream");
    }
    // Returns 0 when no answer came, which matches no HTTP status: a comparison with 200 fails
    // without touching an empty result.
    int health(const std::string& token) {
        httplib::Client client("127.0.0.1", port);
        auto result = client.Get("/health", {{"Authorization", "Bearer " + token}});
        return result ? result->status : 0;
    }

    std::string localToken;
    int port = 0;

private:
    // The order of these members carries the lifetimes. They are destroyed from the last to the
    // first, so the HTTP server goes before what it refers to, and the engines after the pools
    // that point to them.
    SellerFile sellers_;
    std::vector<std::unique_ptr<CurlTranscriptionEngine>> engines_;
    std::vector<std::unique_ptr<CurlChatEngine>> chats_;
    std::unique_ptr<TranscriptionPool> pool_;
    std::unique_ptr<ChatPool> chatPool_;
    std::unique_ptr<Analysis> analysis_;
    std::unique_ptr<Access> access_;
    std::unique_ptr<CallQueue> queue_;
    std::unique_ptr<HttplibAnalysisServer> server_;
    std::thread thread_;
};

// Returns a descriptor the caller must close, or -1 when the connection fails.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds each send and receive to 20 seconds, so a server that neither reads nor answers makes
    // a test fail instead of hanging it.
    timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    return fd;
}

// Reads until the server closes, the receive timeout passes or the connection is reset, and does
// not tell these apart. An answer lost to a reset shows up as a short or empty string.
std::string readAll(int fd) {
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
}

// The first sends no Expect header. The other two both announce 100-continue, but only the last
// holds its body back and reads the answer straight away.
enum class Sender { sendsAtOnce, announcesButSendsAnyway, waitsForContinue };

// A client like Python's: the head, then (unless it waits and is told not to) the
// whole body without looking at the socket, and only then the answer.
std::string refusedUpload(int port, const std::string& head, std::size_t bodySize, Sender sender) {
    // A failure on the way is returned as text in place of the answer, such as "broken pipe after
    // 65536 bytes". The caller's check of the status line then fails and prints the reason.
    const int fd = connectTo(port);
    if (fd < 0) return "no connection";
    std::string request = head;
    // The head arrives without its final blank line precisely so that this header can still be
    // added; the next line closes it.
    if (sender != Sender::sendsAtOnce) request += "Expect: 100-continue\r\n";
    request += "\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it, SIGPIPE
    // would end the whole test program.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return "head not sent";
    if (sender == Sender::waitsForContinue) {
        std::string answer = readAll(fd);
        ::close(fd);
        return answer;
    }
    const std::string body(bodySize, 'x');
    std::size_t sent = 0;
    // One send may take only part of the body, hence the running count. A server that closed
    // without reading the rest would make a send fail here, before the answer is read, just as for
    // a client that writes without looking.
    while (sent < body.size()) {
        const ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return "broken pipe after " + std::to_string(sent) + " bytes";
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
}

// False also when the server has closed the connection, which the connection limit test uses to
// learn that it was let go.
bool sendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// The answer's status line, read as it comes.
std::string statusLine(int fd) {
    // Taken one byte at a time so that nothing after the line is consumed. If the connection ends
    // or times out first, what came so far is returned, an empty string when nothing did.
    std::string line;
    char c;
    while (line.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) line += c;
    return line.substr(0, line.find("\r\n"));
}

// Both members are made anew for each test and outlive the servers declared in its body, which
// keep using the engines and the folder until they stop.
class TeamServerTest : public ::testing::Test {
protected:
    TempDir folder_;
    FakeEngines engines_;
};

TEST_F(TeamServerTest, ARefusedUploadIsAnsweredWhateverTheClientDoes) {
    TeamServer server({engines_.url()}, folder_.path());
    constexpr std::size_t fiveMegabytes = 5 * 1000 * 1000;
    // Leaves out the blank line that ends the headers; refusedUpload adds it, after an Expect
    // header if there is one.
    auto head = [&](const std::string& token, const std::string& query, std::size_t length) {
        return "POST /v1/transcribe?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n";
    };
    struct Case {
        std::string name, head;
        std::string status, fragment;
    };
    // Each refusal can be decided from the head alone: the token, the announced length or the
    // query. The second case announces 600 MB while five are really sent, so the 413 has to come
    // from Content-Length and not from counting bytes.
    const std::vector<Case> cases{
        {"wrong token", head("pas-le-bon-jeton", "closer=0&client=0&format=wav", fiveMegabytes), "401", refusedToken},
        {"too large", head(server.localToken, "closer=0&client=0&format=wav", 600'000'000), "413", "dépasse la taille"},
        {"bad offset", head(server.localToken, "closer=abc&client=0&format=wav", fiveMegabytes), "400", "Décalage"},
    };
    for (const auto& c : cases)
        for (Sender sender : {Sender::sendsAtOnce, Sender::announcesButSendsAnyway, Sender::waitsForContinue}) {
            const auto answer = refusedUpload(server.port, c.head, fiveMegabytes, sender);
            // rfind with position 0 only matches at the start, so this checks that the refusal is
            // the very first thing received.
            EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << " " << int(sender) << ": " << answer.substr(0, 200);
            EXPECT_NE(answer.find(c.fragment), std::string::npos) << c.name << " " << int(sender);
            // Told at once: no "100 Continue" before the refusal.
            EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.name << " " << int(sender);
        }
    // And the server serves the next one as before.
    auto good = server.transcribe(callBody(6), server.localToken);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 200) << good->body;
}

TEST_F(TeamServerTest, SellersAreAddedUsedAndRevokedAndTheLogNamesThemNeverTheirTokens) {
    // The program keeps vendeurs.json beside this settings file, in the folder the server below
    // reads too. That shared file is how a seller added or removed by the program reaches a
    // running server.
    const auto config = folder_ / "serveur.ini";
    testing::writeAll(config, "[serveur]\necoute = 127.0.0.1:8765\n");
    int status = -1;
    const auto added = program(config, "--ajouter-vendeur 'Marie Dupont'", &status);
    ASSERT_EQ(status, 0) << added;
    // The token is the line of 43 base64url characters, printed once.
    std::string token;
    // Only a line made of the token and nothing else qualifies, so the test also fails if the
    // program puts other text on the same line.
    std::istringstream lines(added);
    for (std::string line; std::getline(lines, line);)
        if (line.size() == 43 && line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos)
            token = line;
    ASSERT_FALSE(token.empty()) << added;
    program(config, "--ajouter-vendeur 'Paul Martin'", &status);
    ASSERT_EQ(status, 0);
    const auto again = program(config, "--ajouter-vendeur 'Marie Dupont'", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(again.find("existe déjà"), std::string::npos) << again;

    // The file must hold no readable copy of the token, and only its owner may read or write it.
    const auto stored = readFile(folder_ / "vendeurs.json");
    EXPECT_EQ(stored.find(token), std::string::npos);
    EXPECT_EQ(testing::permissions(folder_ / "vendeurs.json"), 0600u);
    const auto listed = program(config, "--vendeurs", &status);
    EXPECT_NE(listed.find("Marie Dupont — ajouté le "), std::string::npos) << listed;
    EXPECT_NE(listed.find("Paul Martin"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(token), std::string::npos);

    // Started after the first program runs. Those that follow do not mix with it either, since
    // run() sends their stderr into its own pipe.
    CapturedLog log;
    {
        // Lives in an inner block so that it has stopped, and written its last line, before the
        // log is read.
        TeamServer server({engines_.url()}, folder_.path());
        EXPECT_EQ(server.health(token), 200);
        auto heard = server.transcribe(callBody(6), token);
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->status, 200);
        EXPECT_EQ(server.health(server.localToken), 200);  // the seller at the server's own computer

        // Revoked while the server runs: refused at the next request, like a token never given.
        const auto removed = program(config, "--retirer-vendeur 'Marie Dupont'", &status);
        EXPECT_EQ(status, 0) << removed;
        auto revoked = server.transcribe(callBody(6), token);
        // Has the length and alphabet of a real token, so the refusal cannot come from its form.
        // The two bodies must be identical: nothing tells a caller that a token was once valid.
        auto unknown = server.transcribe(callBody(6), std::string(43, 'A'));
        ASSERT_TRUE(revoked && unknown);
        EXPECT_EQ(revoked->status, 401);
        EXPECT_EQ(revoked->body, unknown->body);
        EXPECT_EQ(json::parse(revoked->body)["error"], refusedToken);
        EXPECT_EQ(server.health(server.localToken), 200);
    }
    const auto text = log.text();
    EXPECT_NE(text.find("Marie Dupont · POST /v1/transcribe → 200"), std::string::npos) << text;
    EXPECT_NE(text.find("poste local · GET /health → 200"), std::string::npos) << text;
    EXPECT_NE(text.find("jeton refusé · POST /v1/transcribe → 401"), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(program(config, "--vendeurs").find("Marie Dupont"), std::string::npos);
}

// A certificate for 127.0.0.1 and its key, made by openssl now.
void makeCertificate(const std::filesystem::path& folder) {
    // Self-signed, with the key left unencrypted so that it loads without a passphrase. The
    // address is given as a subjectAltName because that is where a client looks when it checks a
    // certificate against an IP address.
    const auto made = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (folder / "serveur.key").string() + "' -out '" +
                          (folder / "serveur.crt").string() + "'");
    // gtest's ASSERT macros can only be used in a function returning void, hence no return value
    // here. The output of openssl is printed if no certificate was made.
    ASSERT_TRUE(std::filesystem::exists(folder / "serveur.crt")) << made;
}

TEST_F(TeamServerTest, OurOwnClientReachesItOverHttpsWithTheCertificateTrusted) {
    makeCertificate(folder_.path());
    TeamServer server({engines_.url()}, folder_.path(), TlsContext::load(folder_ / "serveur.crt", folder_ / "serveur.key"));
    TempDir history;
    CallStore store(history / "Recorder Vantilmore");
    Call call = Call::create("WhatsApp");
    call.offsets = {{"closer", 0}, {"client", 0}};
    createPrivateDirectories(store.directory(call.id));
    const auto& s = testing::callSentences();
    // Only the closer's file is written, with one sentence, which is why a single segment is
    // expected further down.
    writeAtomically(store.directory(call.id) / "closer.wav", wavFile(testing::speechTrack({{1.0, s[0]}}, 6.0).samples), 0600);

    const std::string endpoint = "https://127.0.0.1:" + std::to_string(server.port);
    ManualLoop loop;
    Bundle bundle{folder_ / "Recorder Vantilmore"};
    {
        // Not trusted yet: the client refuses the server.
        Backend backend(loop, ServerConfig{endpoint, server.localToken}, bundle);
        // The certificate is self-signed and nothing vouches for it yet, so the check has to end
        // with a message for the user and not with success.
        EXPECT_NE(testing::runTask(loop, backend.check()).failure(), "");
    }
    ::setenv("SSL_CERT_FILE", (folder_ / "serveur.crt").c_str(), 1);
    // Made once SSL_CERT_FILE is set, the variable that tells OpenSSL which default certificates
    // to trust. It stays set through both requests and is then removed, because it belongs to the
    // whole process and would carry over to other tests.
    Backend backend(loop, ServerConfig{endpoint, server.localToken}, bundle);
    EXPECT_EQ(testing::runTask(loop, backend.check()).failure(), "");
    auto transcript = testing::runTask(loop, backend.transcribe(call, store));
    ::unsetenv("SSL_CERT_FILE");
    // Must stop the test on failure: value is empty when the task ended with an error, and the
    // next line reads it.
    ASSERT_EQ(transcript.failure(), "");
    EXPECT_EQ(transcript.value->segments.size(), 1u);

    // TLS 1.2 and 1.3 are spoken; 1.1 is not, even to a client that would accept it.
    const std::string connect = "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                                " -CAfile '" + (folder_ / "serveur.crt").string() + "' ";
    int status = -1;
    // The echo in front gives s_client an end of input, so it leaves after the handshake instead
    // of waiting. Its exit status is the one kept, as it comes last in the pipeline.
    run(connect + "-tls1_2", &status);
    EXPECT_EQ(status, 0);
    // Security level 0 makes openssl itself willing to speak TLS 1.1, so a failure here tells of
    // the server's refusal and not of the client's own policy.
    run(connect + "-tls1_1 -cipher DEFAULT@SECLEVEL=0", &status);
    EXPECT_NE(status, 0);
}

TEST_F(TeamServerTest, TheProgramSaysWhatItSpeaksAndStopsOnBadSettingsNamingTheLine) {
    makeCertificate(folder_.path());
    testing::writeAll(folder_ / "autre.key", readFile(folder_ / "serveur.key"));
    // Replaces the copied key with a new one on the same curve: readable and of the right type,
    // but not the certificate's, so that only the pairing can be refused.
    run("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out '" + (folder_ / "autre.key").string() + "'");
    const auto config = folder_ / "serveur.ini";
    // One engine answers and the second address is expected not to. The first case below still
    // ends with status 0: a silent engine is reported but is not a settings error.
    const std::string engines = "[transcription]\nurl = " + engines_.url() + ", http://127.0.0.1:1\n[coaching]\nurl = " + engines_.url() + "\n";
    struct Case {
        std::string settings;
        int status;
        std::vector<std::string> fragments;
    };
    // The certificate is named without a folder although the program runs in the test's own
    // working directory, so it has to be looked up beside serveur.ini. The failing cases each
    // expect status 1 and, for a bad value, the line quoted back with its section.
    const std::vector<Case> cases{
        {"[serveur]\ncertificat = serveur.crt\ncle_privee = serveur.key\n" + engines, 0,
         {"HTTPS (TLS 1.2 ou plus", "Moteur de transcription 1/2 : répond", "Moteur de transcription 2/2 : ne répond pas (http://127.0.0.1:1)",
          "Moteur de coaching : répond"}},
        {"[serveur]\n" + engines, 0, {"HTTP sans chiffrement"}},
        {"[serveur]\ncertificat = absent.crt\ncle_privee = serveur.key\n", 1, {"Certificat illisible", "absent.crt", "« certificat »"}},
        {"[serveur]\ncertificat = serveur.crt\ncle_privee = autre.key\n", 1, {"ne va pas avec le certificat"}},
        {"[serveur]\ncertificat = serveur.crt\n", 1, {"« certificat = serveur.crt » de [serveur]", "cle_privee"}},
        {"[serveur]\necoute = 127.0.0.1:8765\ncouleur = bleu\n", 1, {"Réglage inconnu", "« couleur = bleu » de [serveur]"}},
        {"[transcription]\nsimultanes = zero\n", 1, {"« simultanes = zero » de [transcription]"}},
        {"[transcription]\nurl = gpu1:8080\n", 1, {"« url = gpu1:8080 » de [transcription]", "http://"}},
        {"[serveur]\nattente_maximale = -5\n", 1, {"« attente_maximale = -5 » de [serveur]"}},
        {"[file]\nx = 1\n", 1, {"Section inconnue [file]"}},
    };
    for (const auto& c : cases) {
        // Rewrites the same file each time, so no setting carries over from one case to the next.
        testing::writeAll(config, c.settings);
        int status = -1;
        const auto output = program(config, "--check", &status);
        EXPECT_EQ(status, c.status) << c.settings << output;
        for (const auto& fragment : c.fragments) EXPECT_NE(output.find(fragment), std::string::npos) << c.settings << "\n" << output;
    }
    // The shipped settings file holds every setting and reads without a complaint.
    testing::writeAll(config, readFile(SHIPPED_SETTINGS));
    const auto output = program(config, "--check");
    EXPECT_EQ(output.find("Réglage"), std::string::npos) << output;
    EXPECT_NE(output.find("HTTP sans chiffrement"), std::string::npos) << output;
}

TEST_F(TeamServerTest, ChunksGoToTheLeastBusyEngineAndAFailingOrSlowOneIsLeftAsideWhileItsChunkIsRetried) {
    // Declared before the server so that they are still there when it stops.
    FakeEngines failing, slow;
    failing.hear(Hearing::failsOpenai);
    // Three seconds against the one-second budget below: this engine cannot answer in time for any
    // chunk.
    slow.hear(Hearing::slow, 3000ms);
    // A budget of one second: the slow engine times out.
    TeamServer server({engines_.url(), failing.url(), slow.url()}, folder_.path(), nullptr, 1800s, 1s);
    // Three calls of two sides make six chunks. A chunk that first lands on a bad engine is tried
    // again elsewhere, so the good engine must end up with all six.
    for (int call = 0; call < 3; ++call) {
        auto reply = server.transcribe(callBody(6, 6), server.localToken);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << reply->body;
        auto transcript = decode<Transcript>(reply->body);
        // A retried chunk must be neither lost nor counted twice: one sentence on each side makes
        // exactly two segments, and the transcript is not marked as failed.
        EXPECT_FALSE(transcript.failed) << reply->body;
        EXPECT_EQ(transcript.segments.size(), 2u) << reply->body;
    }
    // Each bad engine was tried once at most, then left to rest; the good one did the rest.
    EXPECT_LE(failing.transcriptions().size(), 1u);
    EXPECT_LE(slow.transcriptions().size(), 1u);
    EXPECT_EQ(engines_.transcriptions().size(), 6u);

    // Two good engines share the two sides of a call.
    FakeEngines other;
    TeamServer pair({engines_.url(), other.url()}, folder_.path());
    // This engine has already heard the six chunks above, so only the difference counts for the
    // pair.
    const auto before = engines_.transcriptions().size();
    auto reply = pair.transcribe(callBody(6, 6), pair.localToken);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(engines_.transcriptions().size() - before, 1u);
    EXPECT_EQ(other.transcriptions().size(), 1u);
}

TEST_F(TeamServerTest, ACallThatWouldWaitPastTheLimitIsToldToComeBackLater) {
    engines_.hear(Hearing::slow, 1500ms);
    // One engine and a longest wait of one second: any call behind a longer one has to be turned
    // away.
    TeamServer server({engines_.url()}, folder_.path(), nullptr, 1s);
    // The first call teaches the server its pace: at most 6 s of audio in 1.5 s.
    auto first = server.transcribe(callBody(6), server.localToken);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    // A call three times as long then runs: the next would wait at least 2.25 s.
    auto running = std::async(std::launch::async, [&] { return server.transcribe(callBody(18), server.localToken)->status; });
    while (engines_.transcriptions().size() < 2) std::this_thread::sleep_for(10ms);
    // The loop above holds this request back until the engine has been asked a second time.
    // Otherwise it could arrive before the long call and be served instead of refused.
    auto refused = server.transcribe(callBody(6), server.localToken);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(json::parse(refused->body)["error"], "Serveur d’analyse occupé : réessaie dans quelques minutes.");
    // Reads the header as a number of seconds, which stoi would not accept from most other texts;
    // it asks for a minute at least, in line with the message.
    EXPECT_GE(std::stoi(refused->get_header_value("Retry-After")), 60);
    // Told before sending its body, a client that waits for 100 Continue sends nothing.
    const std::string head = "POST /v1/transcribe?closer=0&client=0&format=wav HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             server.localToken + "\r\nContent-Length: 1000000\r\n";
    // Also has to be refused while the long call is running, which the engine holds for 1500 ms.
    // The 503 must be the first line received, with no 100 Continue before it.
    EXPECT_EQ(refusedUpload(server.port, head, 1'000'000, Sender::waitsForContinue).rfind("HTTP/1.1 503", 0), 0u);
    // The call already running ends normally despite the two refusals, and its thread is finished
    // before the server goes.
    EXPECT_EQ(running.get(), 200);
}

TEST_F(TeamServerTest, TwoHundredTricklingConnectionsLeaveASellersHealthAnsweredAndAreCutOffWith408) {
    TeamServer server({engines_.url()}, folder_.path());
    std::vector<int> tricklers;
    // Ten machines of twenty connections each, every one sending its header a line at a time.
    for (int machine = 0; machine < 10; ++machine) {
        const std::string source = "127.0.0." + std::to_string(10 + machine);
        for (int i = 0; i < 20; ++i) {
            const int fd = connectFrom(source.c_str(), server.port);
            ASSERT_GE(fd, 0);
            // No blank line follows, so the request never becomes complete and the server keeps
            // waiting for headers.
            ASSERT_TRUE(sendText(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
            tricklers.push_back(fd);
        }
    }
    std::atomic<bool> trickling = true;
    std::thread trickle([&] {
        // Sends one more header line on every connection about once a second. The pause is cut
        // into ten steps so that the thread ends within about 100 ms of being told to.
        for (int line = 0; trickling; ++line) {
            for (int fd : tricklers) sendText(fd, "X-Ligne-" + std::to_string(line) + ": lente\r\n");
            for (int i = 0; i < 10 && trickling; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    // Leaves time for the first lines to go out, so the seller asks while the connections are
    // really trickling.
    std::this_thread::sleep_for(1500ms);

    httplib::Client seller("127.0.0.1", server.port);
    // One second for each step: a server held up by the tricklers gives a false result here
    // instead of a late success.
    seller.set_connection_timeout(1, 0);
    seller.set_read_timeout(1, 0);
    seller.set_write_timeout(1, 0);
    const auto asked = std::chrono::steady_clock::now();
    auto health = seller.Get("/health", {{"Authorization", "Bearer " + server.localToken}});
    // Kept in the test report only; the limit itself is enforced by the client's timeouts.
    RecordProperty("health_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
    ASSERT_TRUE(health) << "no answer within 1 s";
    EXPECT_EQ(health->status, 200);

    // Past the header's deadline, each trickler is told and closed.
    EXPECT_EQ(statusLine(tricklers.front()), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(statusLine(tricklers.back()), "HTTP/1.1 408 Request Timeout");
    // The thread has to be over before the descriptors are closed, or it would write to closed
    // ones, or to others that had been given the same numbers.
    trickling = false;
    trickle.join();
    for (int fd : tricklers) ::close(fd);
    auto heard = server.transcribe(callBody(6), server.localToken);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->status, 200);
}

TEST_F(TeamServerTest, ABodySentAtOneBytePerSecondIsCutOffWith408) {
    TeamServer server({engines_.url()}, folder_.path());
    const int fd = connectFrom("127.0.0.2", server.port);
    ASSERT_GE(fd, 0);
    // The head is complete and the token valid, so only the pace of the body can cause the
    // refusal.
    ASSERT_TRUE(sendText(fd, "POST /v1/transcribe?closer=0&client=0&format=wav HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Authorization: Bearer " + server.localToken + "\r\nContent-Length: 100000\r\n\r\n"));
    // A byte a second until the server answers; the whole body would take a day.
    std::string answer;
    for (int second = 0; second < 60 && answer.empty(); ++second) {
        pollfd ready{fd, POLLIN, 0};
        // The poll is also the clock: it waits up to a second for an answer, and a byte is sent
        // only when none came. After 60 rounds without one, answer stays empty and the check below
        // fails.
        if (::poll(&ready, 1, 1000) > 0) answer = statusLine(fd);
        else sendText(fd, "R");
    }
    ::close(fd);
    EXPECT_EQ(answer, "HTTP/1.1 408 Request Timeout");
    auto heard = server.transcribe(callBody(6), server.localToken);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->status, 200);
}

TEST_F(TeamServerTest, AnAddressOverItsConnectionLimitIsRefusedAtOnceWhileOthersAreServed) {
    TeamServer server({engines_.url()}, folder_.path());
    // Read from the defaults instead of written out, so the test follows the limit if it changes.
    const std::size_t limit = ConnectionLimits{}.perAddress;
    std::vector<int> held;
    for (std::size_t i = 0; i < limit; ++i) {
        const int fd = connectFrom("127.0.0.3", server.port);
        ASSERT_GE(fd, 0);
        // Told to go on: the server holds this connection.
        ASSERT_TRUE(sendText(fd, "POST /v1/coach HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.localToken +
                                     "\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
        // Proves the server has taken the head and is waiting for the ten bytes of body. Without
        // this step the next connection could arrive before this one was counted.
        ASSERT_EQ(statusLine(fd), "HTTP/1.1 100 Continue");
        held.push_back(fd);
    }
    // One more from there is answered before it sends anything.
    const int over = connectFrom("127.0.0.3", server.port);
    ASSERT_GE(over, 0);
    // Nothing has been sent on this connection, so the refusal depends on the address alone.
    EXPECT_EQ(statusLine(over), "HTTP/1.1 503 Service Unavailable");
    // A refused client that goes on trickling is let go soon: it counts against no limit.
    const auto refused = std::chrono::steady_clock::now();
    // Our side only shut at first: the connection is closed once what we send is refused.
    bool closed = false;
    // Gives up after 150 tries of 200 ms, 30 seconds in all, so a connection that is never closed
    // fails the test instead of blocking it. A write to a closed peer can succeed once before the
    // reset comes back, hence the repeated tries.
    for (int i = 0; i < 150 && !closed; ++i) {
        closed = !sendText(over, "x");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - refused, 10s) << "closed long after its answer";
    ::close(over);
    const int other = connectFrom("127.0.0.4", server.port);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendText(other, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.localToken + "\r\n\r\n"));
    EXPECT_EQ(statusLine(other), "HTTP/1.1 200 OK");
    ::close(other);
    for (int fd : held) ::close(fd);
    auto heard = server.transcribe(callBody(6), server.localToken);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->status, 200);
}

// Sellers all at once, each with a call and a caption, while other machines trickle headers and a
// stranger tries a token: every call is heard whole and every stranger refused. Under the
// sanitizers, this is the server's load run.
TEST_F(TeamServerTest, TwentySellersAtOnceAmongHostileClientsAreAllHeardWhole) {
    FakeEngines second;
    TeamServer server({engines_.url(), second.url()}, folder_.path());
    std::vector<int> tricklers;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectFrom(("127.0.0." + std::to_string(20 + i % 4)).c_str(), server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendText(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        tricklers.push_back(fd);
    }
    const std::string body = callBody(6, 6);
    const std::string stretch = wavFile(testing::speechTrack({{0.3, testing::callSentences()[2]}}, 4.0).samples);
    constexpr int sellers = 20;
    // Each thread writes only to its own index and the vectors never grow, so no lock is needed;
    // they are read after the join.
    std::vector<int> calls(sellers), captions(sellers), strangers(sellers);
    std::vector<std::size_t> segments(sellers);
    std::vector<std::thread> threads;
    for (int i = 0; i < sellers; ++i)
        threads.emplace_back([&, i] {
            auto heard = server.transcribe(body, server.localToken);
            // A missing answer is stored as 0 and judged later in the main thread, where the
            // failure can name the seller.
            calls[i] = heard ? heard->status : 0;
            if (heard && heard->status == 200) segments[i] = decode<Transcript>(heard->body).segments.size();
            httplib::Client client("127.0.0.1", server.port);
            auto caption = client.Post("/v1/live?side=client&at=1000", {{"Authorization", "Bearer " + server.localToken}},
                                       stretch, "application/octet-stream");
            captions[i] = caption ? caption->status : 0;
            // Each seller's thread also plays a stranger, so refusals are given while other calls
            // are being heard.
            auto refused = server.transcribe(body, "pas-le-bon-jeton");
            strangers[i] = refused ? refused->status : 0;
        });
    for (auto& thread : threads) thread.join();
    for (int fd : tricklers) ::close(fd);
    // Twenty calls of two sides make forty chunks for two engines, so many have to wait their
    // turn. None may be dropped or cut for it: every call needs both of its segments.
    for (int i = 0; i < sellers; ++i) {
        EXPECT_EQ(calls[i], 200) << "seller " << i;
        EXPECT_EQ(segments[i], 2u) << "seller " << i;
        EXPECT_EQ(captions[i], 200) << "seller " << i;
        EXPECT_EQ(strangers[i], 401) << "seller " << i;
    }
}

}  // namespace
}  // namespace recorder
