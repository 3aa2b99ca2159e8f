// The analysis server over HTTP on 127.0.0.1, with engines that are real HTTP
// servers too, on real speech; and our own client talking to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "analysis_client/backend.h"
#include "analysis_server/access_token.h"
#include "analysis_server/analysis.h"
#include "analysis_server/curl_chat_engine.h"
#include "analysis_server/curl_transcription_engine.h"
#include "analysis_server/engine_settings.h"
#include "analysis_server/httplib_analysis_server.h"
#include "analysis_server/webrtc_echo_canceller.h"
#include "analysis_server/wav_track.h"
#include "model/atomic_file.h"
#include "model/records_json.h"
#include "tests/analysis_client/run_task.h"
#include "tests/analysis_server/fake_engines.h"
#include "tests/analysis_server/speech_fixture.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeEngines;
using testing::TempDir;
using Hearing = FakeEngines::Hearing;

std::string body(const std::string& closer, const std::string& client) { return testing::uploadBody(closer, client); }

// Only the samples go into the file; the spans stay behind in the track, and the tests use them as
// the true start and end times of each sentence.
std::string wavOf(const testing::SpeechTrack& track) { return wavFile(track.samples); }

// A default Reply has status 0, which no HTTP answer carries. A request that got no answer at all
// therefore fails a test's status check instead of passing for a refusal.
struct Reply {
    int status = 0;
    std::string body;
    std::string error() const {
        // The last argument turns parse exceptions off: a body that is not JSON becomes a
        // discarded value, is_object() is false and the result is an empty string. Tests can thus
        // call error() on any body and print it in a failure message.
        auto value = json::parse(body, nullptr, false);
        return value.is_object() && value.contains("error") ? value["error"].get<std::string>() : "";
    }
};

// The server with both engines on one FakeEngines, in this process.
class RunningServer {
public:
    // An empty engines URL makes both pointers given to Analysis null, which is how a test gets a
    // server without engines. A shortest below 120 s also changes the budget per second of audio,
    // see settings().
    RunningServer(const std::string& engines, const std::filesystem::path& tokenFile, std::chrono::seconds shortest = 120s,
                  std::size_t context = 8192, EchoRemoval echo = {})
        : token(ensureAccessToken(tokenFile)),
          transcriptionEngine_(settings(engines, shortest)),
          chatEngine_(settings(engines, shortest)),
          analysis_(engines.empty() ? nullptr : &transcriptionEngine_, engines.empty() ? nullptr : &chatEngine_, context,
                    std::move(echo)),
          server_(analysis_, token) {
        // Port 0 lets the system pick a free port, so several servers can run at once. The port
        // really bound is kept for the clients, and it must be known before serving starts.
        port = server_.bind("127.0.0.1", 0);
        // serve() keeps its thread until stop() is called. The wait that follows keeps the
        // constructor from returning before the server is up, so a test can send its first request
        // at once.
        thread_ = std::thread([this] { server_.serve(); });
        while (!server_.serving()) std::this_thread::sleep_for(1ms);
    }
    ~RunningServer() {
        // stop() has to come before join(), since it is what makes serve() return. Without the
        // join, destroying a thread that is still joinable would end the whole test program.
        server_.stop();
        thread_.join();
    }

    // Without a bearer the server's own token is sent, so a plain call tests what follows
    // authentication, and a test of refusal passes another token explicitly.
    Reply post(const std::string& path, const std::string& content, const std::string& type = "application/octet-stream",
               std::optional<std::string> bearer = std::nullopt) {
        httplib::Client client("127.0.0.1", port);
        // The answer comes only once the engines have done their work, so the client is ready to
        // wait two minutes for it.
        client.set_read_timeout(120, 0);
        auto result = client.Post(path, {{"Authorization", "Bearer " + bearer.value_or(token)}}, content, type);
        if (!result) return {};
        return {result->status, result->body};
    }
    Reply transcribe(const std::string& content, const std::string& query = "closer=0&client=0&format=wav") {
        return post("/v1/transcribe?" + query, content);
    }

    std::string token;
    int port = 0;

private:
    // A short budget needs both values lowered. For the 12 s track of the slow engine case, 0.01
    // per second of audio gives just 0.12 s, so the floor of 1 s is the limit that applies, and
    // the error names it as "délai de 1 s".
    static EngineSettings settings(const std::string& url, std::chrono::seconds shortest) {
        EngineSettings s;
        s.url = url;
        s.model = "modele-test";
        s.shortestBudget = shortest;
        if (shortest < 120s) s.budgetPerAudioSecond = 0.01;
        return s;
    }

    // The order of these members matters. Each object receives the ones above it, so the engines
    // must be constructed before analysis_ and analysis_ before server_; destruction runs the
    // other way round.
    CurlTranscriptionEngine transcriptionEngine_;
    CurlChatEngine chatEngine_;
    Analysis analysis_;
    HttplibAnalysisServer server_;
    std::thread thread_;
};

// Points TMPDIR at an empty directory of its own for the length of each test, so that a temporary
// file left behind by the server shows up as a failure.
class AnalysisServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned.
        if (const char* previous = std::getenv("TMPDIR")) previousTmp_ = previous;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        // The servers are local to the test bodies, so they have stopped by now and whatever is
        // still here was really forgotten. The check comes before TMPDIR is put back.
        EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "files were left in the temporary directory";
        if (previousTmp_) ::setenv("TMPDIR", previousTmp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    TempDir tmp_;
    // Token and settings files go here and not in tmp_, where they would break the check that it
    // is empty.
    TempDir folder_;
    // Each test gets a fresh fixture and so a fresh fake, which is why the request counts below
    // start from zero.
    FakeEngines engines_;

private:
    // Empty when TMPDIR was not set at all, in which case TearDown removes the variable instead of
    // setting it to an empty value.
    std::optional<std::string> previousTmp_;
};

TEST_F(AnalysisServerTest, TranscribesRealSpeechOfBothSidesShiftedByTheirOffsets) {
    // The sides alternate as closer, client, client, closer, so appending one side's segments to
    // the other's would fail. The times then prove the shift: only the client's carry the extra
    // 2500 ms.
    const auto& s = testing::callSentences();
    auto closer = testing::speechTrack({{1.0, s[0]}, {12.0, s[1]}}, 20.0);
    auto client = testing::speechTrack({{3.0, s[2]}, {9.0, s[3]}}, 16.0);
    RunningServer server(engines_.url(), folder_ / ".recorder-token");

    auto reply = server.transcribe(body(wavOf(closer), wavOf(client)), "closer=0&client=2500&format=wav");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto transcript = decode<Transcript>(reply.body);
    ASSERT_EQ(transcript.segments.size(), 4u) << reply.body;
    EXPECT_TRUE(transcript.missing.empty());
    EXPECT_FALSE(transcript.failed);
    // In time order: closer 1 s, client 3 + 2.5 s, client 9 + 2.5 s, closer 12 s.
    const std::vector<std::pair<Side, std::int64_t>> expected{
        {Side::closer, closer.spans[0].first}, {Side::client, client.spans[0].first + 2500},
        {Side::client, client.spans[1].first + 2500}, {Side::closer, closer.spans[1].first}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& segment = transcript.segments[i];
        // Ids are numbered from 1 in the merged order, across both sides. Coaching cites segments
        // by these ids.
        EXPECT_EQ(segment.id, std::int64_t(i + 1));
        EXPECT_EQ(segment.side, expected[i].first) << i;
        EXPECT_NEAR(double(segment.startMs), double(expected[i].second), 40.0) << i;
    }
    EXPECT_NEAR(double(transcript.segments[3].endMs), double(closer.spans[1].second), 40.0);

    // One request per side, in the OpenAI form, with the silence left out.
    auto heard = engines_.transcriptions();
    ASSERT_EQ(heard.size(), 2u);
    for (const auto& h : heard) {
        EXPECT_EQ(h.language, "fr");
        EXPECT_EQ(h.model, "modele-test");
        EXPECT_EQ(h.responseFormat, "verbose_json");
        EXPECT_EQ(h.granularity, "segment");
        EXPECT_EQ(h.temperature, "0");
        // The tracks last 20 s and 16 s, so less than 12 s means the pauses were cut before
        // sending. The engine then answers in the time of the shortened audio, and the start times
        // checked above show that these were mapped back to the full track.
        EXPECT_LT(h.seconds, 12.0);
    }
}

TEST_F(AnalysisServerTest, ALiveStretchIsHeardOnTheCallsTimeLineAndBadOnesAreRefused) {
    const auto& s = testing::callSentences();
    auto stretch = testing::speechTrack({{0.3, s[2]}}, 4.0);
    RunningServer server(engines_.url(), folder_ / ".recorder-token");
    // The at parameter is where the stretch begins in the call, in milliseconds. A sentence placed
    // 0.3 s into the stretch must come back near 12300, not near 300.
    auto reply = server.post("/v1/live?side=client&at=12000", wavOf(stretch));
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto heard = decode<Transcript>(reply.body);
    ASSERT_EQ(heard.segments.size(), 1u) << reply.body;
    EXPECT_EQ(heard.segments[0].side, Side::client);
    EXPECT_NEAR(double(heard.segments[0].startMs), 12000.0 + double(stretch.spans[0].first), 40.0);
    EXPECT_NEAR(double(heard.segments[0].endMs), 12000.0 + double(stretch.spans[0].second), 40.0);

    // 31 s of silence in a valid WAV file: its length is the only thing to refuse, hence 413 where
    // the malformed requests get 400.
    const std::string longest = wavFile(std::vector<std::int16_t>(31 * trackRate, 0));
    const struct {
        std::string query, body;
        int status;
    } refused[] = {
        {"side=autre&at=0", wavOf(stretch), 400},  {"side=client&at=-5", wavOf(stretch), 400},
        {"side=client&at=1e3", wavOf(stretch), 400}, {"side=closer", wavOf(stretch), 400},
        {"side=closer&at=0", "pas un fichier WAV", 400}, {"side=closer&at=0", longest, 413},
    };
    // Inside this loop, body is the string from the table and hides the function of the same name.
    for (const auto& [query, body, status] : refused) {
        auto answer = server.post("/v1/live?" + query, body);
        EXPECT_EQ(answer.status, status) << query;
        EXPECT_FALSE(answer.error().empty()) << query;
    }
    // The request is otherwise the valid one from above, so the 401 can only come from the token.
    EXPECT_EQ(server.post("/v1/live?side=client&at=0", wavOf(stretch), "application/octet-stream", "autre").status, 401);
}

TEST_F(AnalysisServerTest, ATrackLongerThanTenMinutesGoesInChunksWithExactOffsets) {
    const auto& s = testing::callSentences();
    std::vector<testing::PlacedSentence> placed;
    // Over ten minutes of speech, each sentence 1.2 s after the previous one.
    double at = 1.0;
    // The bound is 14 minutes of track, well above ten, because the 1.2 s gaps count in at but are
    // not speech. What remains without them must still exceed 600 s for a second chunk to be
    // needed.
    for (int i = 0; at < 14 * 60; ++i) {
        placed.push_back({at, s[i % s.size()]});
        at += double(testing::spokenSentence(s[i % s.size()]).size()) / 16000 + 1.2;
    }
    auto closer = testing::speechTrack(placed, at + 1.0);
    RunningServer server(engines_.url(), folder_ / ".recorder-token");

    auto reply = server.transcribe(body(wavOf(closer), ""), "closer=700&client=0&format=wav");
    ASSERT_EQ(reply.status, 200) << reply.error();
    auto transcript = decode<Transcript>(reply.body);
    // An empty client part of the upload means the side was not recorded: it is reported as
    // missing, and the request still succeeds.
    EXPECT_EQ(transcript.missing, std::vector<Side>{Side::client});
    ASSERT_EQ(transcript.segments.size(), placed.size());
    for (std::size_t i = 0; i < placed.size(); ++i) {
        // Every sentence is checked because errors would appear only past the chunk boundary:
        // there, a time must have the chunk's own start added as well as the 700 ms offset.
        EXPECT_NEAR(double(transcript.segments[i].startMs), double(closer.spans[i].first + 700), 40.0) << i;
        EXPECT_NEAR(double(transcript.segments[i].endMs), double(closer.spans[i].second + 700), 40.0) << i;
    }
    auto heard = engines_.transcriptions();
    // Two requests for one track show the split. A chunk of 600 s at 16 kHz, 16 bits and mono
    // takes 19.2 MB, so the limit on duration also keeps it under the limit on bytes.
    ASSERT_EQ(heard.size(), 2u);
    for (const auto& h : heard) {
        EXPECT_LE(h.seconds, 600.0);
        EXPECT_LT(h.bytes, 25'000'000u);
    }
}

TEST_F(AnalysisServerTest, EngineVariantsAndFaultsOfTranscription) {
    const auto& s = testing::callSentences();
    const auto closer = wavOf(testing::speechTrack({{1.0, s[0]}, {6.0, s[1]}}, 12.0));
    struct Case {
        Hearing hearing;
        int status;
        std::size_t segments;      // on success
        std::string errorFragment;  // on failure
    };
    const std::vector<Case> cases{
        {Hearing::whisperCpp, 200, 2, ""},
        {Hearing::withSilenceText, 200, 2, ""},  // the invented subtitle is dropped
        {Hearing::disordered, 200, 2, ""},
        {Hearing::slow, 502, 0, "délai de 1 s"},
        {Hearing::html, 502, 0, "page web"},
        {Hearing::failsOpenai, 502, 0, "model overloaded"},
        {Hearing::failsWhisperCpp, 502, 0, "failed to read WAV file"},
        {Hearing::notTranscript, 502, 0, "segments"},
    };
    // The budget of 1 s applies to every case, so the engines that are expected to succeed must
    // answer within it too.
    RunningServer server(engines_.url(), folder_ / ".recorder-token", 1s);
    for (const auto& c : cases) {
        // The slow engine waits 2.5 s, well past the 1 s budget, so the timeout does not depend on
        // how fast the machine is.
        engines_.hear(c.hearing, 2500ms);
        auto reply = server.transcribe(body(closer, ""));
        EXPECT_EQ(reply.status, c.status) << int(c.hearing) << " " << reply.body;
        if (c.status != 200) {
            // A failure must carry both parts: the French sentence naming the engine that failed,
            // and the detail that tells one cause from another.
            EXPECT_NE(reply.error().find("Le moteur de transcription a échoué"), std::string::npos) << reply.body;
            EXPECT_NE(reply.error().find(c.errorFragment), std::string::npos) << reply.body;
            continue;
        }
        auto transcript = decode<Transcript>(reply.body);
        ASSERT_EQ(transcript.segments.size(), c.segments) << int(c.hearing) << " " << reply.body;
        // This matters for the disordered engine: its segments have to be sorted by time. The text
        // checked next shows that each one kept its own words when it moved.
        EXPECT_LE(transcript.segments[0].endMs, transcript.segments[1].startMs);
        EXPECT_EQ(transcript.segments[0].text, "phrase 1");
    }
}

TEST_F(AnalysisServerTest, TheAnswerSaysWhenTheClientsEchoWasRemovedAndOurClientReadsItAsBefore) {
    RunningServer server(engines_.url(), folder_ / ".recorder-token", 120s, 8192, {EchoSetting::automatic, webrtcEchoCanceller});
    // The same call is made with and without echo, so the test also catches a server that always
    // announces a removal.
    for (bool echo : {true, false}) {
        const auto call = testing::echoCall(120, -6, echo);
        // The client track starts later than the closer's, and the server is told by how much,
        // since it needs the two aligned to compare them.
        auto reply = server.transcribe(body(wavFile(call.closer), wavFile(call.client)),
                                       "closer=0&client=" + std::to_string(call.clientOffsetMs) + "&format=wav");
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto answer = json::parse(reply.body);
        if (echo) EXPECT_EQ(answer.value("echo", ""), "retire") << reply.body;
        else EXPECT_FALSE(answer.contains("echo")) << reply.body;
        // The application reads the same transcript, the field aside.
        auto withoutField = answer;
        // Erasing an absent key does nothing, so the same lines serve the call without echo.
        withoutField.erase("echo");
        EXPECT_EQ(decode<Transcript>(reply.body), decode<Transcript>(withoutField.dump()));
        // Two empty transcripts would also be equal, so the comparison above proves something only
        // if there are segments.
        EXPECT_FALSE(decode<Transcript>(reply.body).segments.empty());
    }
}

TEST_F(AnalysisServerTest, ASideWhoseEngineFailsIsNamedWhileTheOtherIsKept) {
    const auto& s = testing::callSentences();
    const auto closer = wavOf(testing::speechTrack({{1.0, s[0]}}, 8.0));
    // Three sentences against the closer's one: this side sends the longer audio, and it alone
    // fails under failsLongAudio.
    const auto client = wavOf(testing::speechTrack({{1.0, s[1]}, {6.0, s[2]}, {11.0, s[3]}}, 16.0));
    RunningServer server(engines_.url(), folder_ / ".recorder-token");
    engines_.hear(Hearing::failsLongAudio);
    auto reply = server.transcribe(body(closer, client));
    // One side that worked is enough for a 200, with the other listed in failed. When the only
    // track fails, as in the engine faults test, the answer is 502.
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto transcript = decode<Transcript>(reply.body);
    EXPECT_EQ(transcript.segments.size(), 1u);
    EXPECT_EQ(transcript.failed, std::vector<Side>{Side::client});

    // A track without a sample holds no speech: nothing is sent for it, and it is not missing.
    engines_.hear(Hearing::openai);
    // wavFile({}) is a header without samples, which differs from an empty upload part: the track
    // exists, so it must not be listed as missing.
    auto silent = decode<Transcript>(server.transcribe(body(closer, wavFile({}))).body);
    EXPECT_EQ(silent.segments.size(), 1u);
    EXPECT_TRUE(silent.missing.empty());
    // Two requests from the first call and one from the second, for the closer only.
    EXPECT_EQ(engines_.transcriptions().size(), 3u);
}

TEST_F(AnalysisServerTest, RefusesBadInputWithAFrenchSentenceAndLeavesNothingBehind) {
    const auto& s = testing::callSentences();
    const auto good = wavOf(testing::speechTrack({{0.5, s[0]}}, 4.0));
    std::string stereo = good;
    // Byte 22 of a standard WAV header is the low byte of the channel count.
    stereo[22] = 2;
    std::string lyingSize = good;
    // Bytes 40 to 43 hold the size of the sample data. Changing the low byte makes the header
    // disagree with the bytes that really follow.
    lyingSize[40] = static_cast<char>(lyingSize[40] + 10);
    std::string eightKilohertz = good;
    // Bytes 24 and 25 are the low half of the sample rate, little endian: 0x1f40 is 8000. The
    // upper half is already zero for 16000.
    eightKilohertz[24] = static_cast<char>(0x40), eightKilohertz[25] = static_cast<char>(0x1f);
    // A four-byte length that is far larger than the four bytes of "RIFF" placed after it, in
    // either byte order. The braces build the string from a list of characters, so the zeros are
    // kept.
    const std::string truncatedLength{0, 0, 0x10, 0};

    struct Case {
        std::string name;
        std::string body;
        std::string query;
        int status;
        std::string fragment;
    };
    // Each query is valid except in the last two cases, and each body has one fault, so the
    // fragment shows that the refusal came for the intended reason.
    const std::vector<Case> cases{
        {"empty body", "", "closer=0&client=0&format=wav", 400, "vide"},
        {"shorter than 4 bytes", std::string(3, '\0'), "closer=0&client=0&format=wav", 400, "tronqué"},
        {"length past the end", truncatedLength + "RIFF", "closer=0&client=0&format=wav", 400, "dépasse la fin"},
        {"no track", std::string(4, '\0'), "closer=0&client=0&format=wav", 400, "Aucune piste"},
        {"stereo", body(stereo, ""), "closer=0&client=0&format=wav", 400, "mono"},
        {"8 kHz", body("", eightKilohertz), "closer=0&client=0&format=wav", 400, "16"},
        {"header lies", body(good, lyingSize), "closer=0&client=0&format=wav", 400, "ne correspond pas"},
        {"not a WAV", body("bonjour", ""), "closer=0&client=0&format=wav", 400, "RIFF"},
        {"bad offset", body(good, ""), "closer=abc&client=0&format=wav", 400, "Décalage"},
        {"other format", body(good, ""), "closer=0&client=0&format=mp3", 400, "wav"},
    };
    RunningServer server(engines_.url(), folder_ / ".recorder-token");
    for (const auto& c : cases) {
        auto reply = server.transcribe(c.body, c.query);
        EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.body;
        EXPECT_NE(reply.error().find(c.fragment), std::string::npos) << c.name << " " << reply.body;
        // Checked after each case and not just in TearDown, so that a leftover file is tied to the
        // input that caused it.
        EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << c.name;
    }
    // The case "header lies" has a good first track and a bad second one. No request at all means
    // the whole upload is checked before either track goes to an engine.
    EXPECT_TRUE(engines_.transcriptions().empty());

    // A wrong or missing token, on every path.
    for (const std::string path : {"/v1/transcribe?closer=0&client=0&format=wav", "/v1/coach"}) {
        // The right token with one more character catches a comparison that stops at the expected
        // length. On the coaching path the body is not even JSON, so a 401 instead of a 400 shows
        // that the token is checked first.
        auto wrong = server.post(path, body(good, ""), "application/octet-stream", server.token + "x");
        EXPECT_EQ(wrong.status, 401) << path;
        EXPECT_NE(wrong.error().find("Jeton"), std::string::npos);
    }
    // This request has no Authorization header at all, so even the health page is closed to
    // callers without a token.
    httplib::Client client("127.0.0.1", server.port);
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 401);
}

// Sends only the head of a request announcing 600 MB, and reads the answer.
std::string announceHugeUpload(int port, const std::string& token) {
    // A raw socket is used because an HTTP client would go on to send the whole body it announced.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
    // Only 64 KiB of the announced 600 MB are sent. A server that waited for the rest would never
    // answer, so getting an answer proves the decision was made from the header. MSG_NOSIGNAL
    // keeps a connection closed early by the server from killing the test with SIGPIPE.
    const std::string head = "POST /v1/transcribe?closer=0&client=0&format=wav HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Authorization: Bearer " + token + "\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: 600000000\r\n\r\n" + std::string(64 * 1024, 'a');
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // After 10 s without data recv fails and the loop ends, so a silent server fails the test
    // instead of hanging it.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        // The closing brace ends the JSON error. Stopping there avoids waiting for the server to
        // close the connection.
        if (answer.find("}") != std::string::npos) break;
    }
    ::close(fd);
    return answer;
}

TEST_F(AnalysisServerTest, ABodyPastTheLimitIsRefusedBeforeItIsRead) {
    RunningServer server(engines_.url(), folder_ / ".recorder-token");
    auto answer = announceHugeUpload(server.port, server.token);
    // rfind with position 0 looks only at the very start of the answer, so this is a test of its
    // prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("dépasse la taille"), std::string::npos) << answer;
}

TEST_F(AnalysisServerTest, WithoutEnginesItSays503AndItsHealthSaysFalse) {
    RunningServer server("", folder_ / ".recorder-token");
    const auto& s = testing::callSentences();
    auto reply = server.transcribe(body(wavOf(testing::speechTrack({{0.5, s[0]}}, 6.0)), ""));
    // 503 means that no engine is configured, as opposed to the 502 of an engine that was asked
    // and failed.
    EXPECT_EQ(reply.status, 503);
    EXPECT_NE(reply.error().find("transcription"), std::string::npos);
    auto coach = server.post("/v1/coach", R"({"segments":[],"missing":[]})", "application/json");
    EXPECT_EQ(coach.status, 503);

    httplib::Client client("127.0.0.1", server.port);
    auto health = client.Get("/health", {{"Authorization", "Bearer " + server.token}});
    ASSERT_TRUE(health);
    EXPECT_EQ(json::parse(health->body), json({{"transcription", false}, {"coaching", false}}));

    // Runs beside the first server with the same token file, and on a port of its own since each
    // one binds to port 0.
    RunningServer withEngines(engines_.url(), folder_ / ".recorder-token");
    httplib::Client other("127.0.0.1", withEngines.port);
    auto both = other.Get("/health", {{"Authorization", "Bearer " + withEngines.token}});
    ASSERT_TRUE(both);
    EXPECT_EQ(json::parse(both->body), json({{"transcription", true}, {"coaching", true}}));
}

// Segments 1 and 2 are the only ones that an answer can rightly cite as proof.
constexpr const char* shortTranscript =
    R"({"segments":[{"id":1,"side":"closer","startMs":0,"endMs":900,"text":"Bonjour"},)"
    R"({"id":2,"side":"client","startMs":1000,"endMs":2000,"text":"Le prix est trop élevé"}],"missing":[]})";

TEST_F(AnalysisServerTest, CoachingKeepsRealProofsRetriesOnceAndThenFails) {
    RunningServer server(engines_.url(), folder_ / ".recorder-token");
    auto reply = server.post("/v1/coach", shortTranscript, "application/json");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto insights = decode<Insights>(reply.body);
    EXPECT_EQ(insights.besoins.at(0).preuves, (std::vector<std::int64_t>{1, 2}));  // 9999 was invented
    auto sent = engines_.chats().at(0);
    EXPECT_EQ(sent["model"], "modele-test");
    EXPECT_EQ(sent["response_format"]["json_schema"]["strict"], true);
    EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("objections"), std::string::npos);
    // The transcript is sent with each segment's id in brackets, which gives the model the numbers
    // it has to cite.
    EXPECT_NE(sent["messages"][1]["content"].get<std::string>().find("[2]"), std::string::npos);

    // Valid JSON that lacks a required key, so it passes the parser and must be caught by the
    // check of its content.
    const std::string missingKey = R"({"resume":"R","besoins":[],"objections":[],"engagements":[],"points_forts":[]})";
    engines_.chatAnswers({missingKey});  // then a valid one
    EXPECT_EQ(server.post("/v1/coach", shortTranscript, "application/json").status, 200);
    // One chat from the first request, then the rejected answer and its retry: 1 + 2 = 3.
    EXPECT_EQ(engines_.chats().size(), 3u);

    // Two bad answers in a row, each bad in its own way. The count goes from 3 to 5, so there is
    // no third try before the 502.
    engines_.chatAnswers({missingKey, "pas du JSON"});
    auto failed = server.post("/v1/coach", shortTranscript, "application/json");
    EXPECT_EQ(failed.status, 502);
    EXPECT_NE(failed.error().find("Le moteur de coaching"), std::string::npos) << failed.body;
    EXPECT_EQ(engines_.chats().size(), 5u);

    // Here the caller's own transcript lacks the "missing" key, which is an error of the request
    // and gives 400, not 502.
    auto unreadable = server.post("/v1/coach", R"({"segments":[]})", "application/json");
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_NE(unreadable.error().find("illisible"), std::string::npos);
}

TEST_F(AnalysisServerTest, ALongTranscriptIsCoachedInPartsAndMergedOnce) {
    Transcript transcript;
    for (int i = 1; i <= 400; ++i)
        transcript.segments.push_back({i, i % 2 ? Side::closer : Side::client, i * 5000, i * 5000 + 4000,
                                       "Nous reparlerons du budget et du calendrier de déploiement, point " + std::to_string(i)});
    // The context is half the default, so that 400 segments cannot fit into one request.
    RunningServer server(engines_.url(), folder_ / ".recorder-token", 120s, 4096);
    auto reply = server.post("/v1/coach", encode(transcript), "application/json");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto chats = engines_.chats();
    // More than three chats means at least three parts and one merge, and the last chat must be
    // the merge because it needs the answers of the parts.
    ASSERT_GT(chats.size(), 3u);
    EXPECT_NE(chats.back()["messages"][0]["content"].get<std::string>().find("Fusionne"), std::string::npos);
    // The merged answer cites segments from the first part to the last.
    auto insights = decode<Insights>(reply.body);
    const auto& proofs = insights.besoins.at(0).preuves;
    // Segment 1 lies in the first part and segment 400 in the last, so finding both shows that the
    // merge kept proofs from both ends.
    EXPECT_EQ(proofs.front(), 1);
    EXPECT_EQ(proofs.back(), 400);
}

TEST_F(AnalysisServerTest, TheTokenFileIsPrivateRandomAndKept) {
    const auto file = folder_ / "server" / ".recorder-token";
    std::filesystem::create_directories(file.parent_path());
    const auto token = ensureAccessToken(file);
    EXPECT_EQ(token.size(), 43u);  // 256 bits in base64url without padding
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(testing::permissions(file), 0600u);
    // A second call reads the existing file, so a restarted server still accepts the token its
    // clients already have.
    EXPECT_EQ(ensureAccessToken(file), token);
    EXPECT_NE(ensureAccessToken(folder_ / "other"), token);
    EXPECT_TRUE(sameToken(token, token));
    EXPECT_FALSE(sameToken(token + "a", token));
    // Two empty strings are equal but still refused, so an empty token never opens access.
    EXPECT_FALSE(sameToken("", ""));
}

TEST_F(AnalysisServerTest, TheShippedSettingsReadAndBadOnesAreRefusedInFrench) {
    auto shipped = readServerSettings(SHIPPED_SETTINGS);
    EXPECT_EQ(shipped.listen, "127.0.0.1:8765");
    // The token file's path is resolved from the folder of the settings file, not from the current
    // directory.
    EXPECT_EQ(shipped.tokenFile, std::filesystem::path(SHIPPED_SETTINGS).parent_path() / ".recorder-token");
    EXPECT_EQ(shipped.transcription.url, "http://127.0.0.1:8080");
    EXPECT_EQ(shipped.transcription.language, "fr");
    EXPECT_EQ(shipped.transcription.shortestBudget, 120s);
    EXPECT_EQ(shipped.coaching.url, "http://127.0.0.1:8081");
    EXPECT_EQ(shipped.contextTokens, 8192u);
    EXPECT_EQ(shipped.echo, EchoSetting::automatic);
    EXPECT_TRUE(listenAddress(shipped.listen).loopback());
    EXPECT_FALSE(listenAddress("0.0.0.0:8765").loopback());

    // The final newline, which editors usually add, must not become part of the key.
    testing::writeAll(folder_ / "cle.txt", "sk-secret\n");
    testing::writeAll(folder_ / "serveur.ini", "[coaching]\nurl = https://api.example.fr/v1\ncle_fichier = cle.txt\n"
                                               "[transcription]\ncle_variable = RECORDER_TEST_KEY\n");
    ::setenv("RECORDER_TEST_KEY", "sk-variable", 1);
    // The test covers both sources of a key: a file named relative to the settings file, and an
    // environment variable. The variable is removed only after both apiKey() checks, so it does
    // not matter when it is read.
    auto keyed = readServerSettings(folder_ / "serveur.ini");
    EXPECT_EQ(keyed.coaching.apiKey(), "sk-secret");
    EXPECT_EQ(keyed.transcription.apiKey(), "sk-variable");
    ::unsetenv("RECORDER_TEST_KEY");

    for (const char* bad : {"[coaching]\ncontexte = beaucoup\n", "[transcription]\ndelai_minimum = -3\n", "pas un fichier ini"}) {
        testing::writeAll(folder_ / "serveur.ini", bad);
        EXPECT_THROW(readServerSettings(folder_ / "serveur.ini"), RecorderError) << bad;
    }
    for (auto [text, setting] : {std::pair{"non", EchoSetting::off}, std::pair{"oui", EchoSetting::on}, std::pair{"auto", EchoSetting::automatic}}) {
        testing::writeAll(folder_ / "serveur.ini", std::string("[analyse]\nannulation_echo = ") + text + "\n");
        EXPECT_EQ(readServerSettings(folder_ / "serveur.ini").echo, setting) << text;
    }
    testing::writeAll(folder_ / "serveur.ini", "[analyse]\nannulation_echo = parfois\n");
    try {
        readServerSettings(folder_ / "serveur.ini");
        // Without this line the test would pass silently if the bad value were accepted, since the
        // checks on the message run only in the handler.
        ADD_FAILURE() << "annulation_echo = parfois was read";
    } catch (const RecorderError& error) {
        EXPECT_NE(std::string(error.what()).find("« annulation_echo = parfois »"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("auto, oui ou non"), std::string::npos) << error.what();
    }
    // An address without a port is refused instead of being given a default one.
    EXPECT_THROW(listenAddress("127.0.0.1"), RecorderError);
}

TEST_F(AnalysisServerTest, OurOwnClientTranscribesAndCoachesThroughIt) {
    // The application's layout: the bundle, and beside it server/.recorder-token.
    Bundle bundle{folder_ / "Recorder Vantilmore"};
    std::filesystem::create_directories(folder_ / "server");
    // The server's constructor creates the token file, so it has to run before the client makes
    // its first request.
    RunningServer server(engines_.url(), folder_ / "server" / ".recorder-token");

    TempDir history;
    CallStore store(history / "Recorder Vantilmore");
    Call call = Call::create("WhatsApp");
    // The client's sentence is placed at 2 s in its track, so with this offset it starts near 3200
    // ms. The check for more than 3000 below fails if the offset is not sent.
    call.offsets = {{"closer", 0}, {"client", 1200}};
    createPrivateDirectories(store.directory(call.id));
    const auto& s = testing::callSentences();
    writeAtomically(store.directory(call.id) / "closer.wav", wavOf(testing::speechTrack({{1.0, s[0]}}, 6.0)), 0600);
    writeAtomically(store.directory(call.id) / "client.wav", wavOf(testing::speechTrack({{2.0, s[2]}}, 6.0)), 0600);

    // The client's tasks run on this loop, driven by runTask in the test's thread, while the
    // server answers from its own.
    ManualLoop loop;
    Backend backend(loop, ServerConfig{"http://127.0.0.1:" + std::to_string(server.port), ""}, bundle);
    auto checked = testing::runTask(loop, backend.check());
    EXPECT_EQ(checked.failure(), "");
    auto transcript = testing::runTask(loop, backend.transcribe(call, store));
    // This must stop the test on failure, because the lines below read the transcript through
    // value.
    ASSERT_EQ(transcript.failure(), "");
    ASSERT_EQ(transcript.value->segments.size(), 2u);
    EXPECT_EQ(transcript.value->segments[1].side, Side::client);
    EXPECT_GT(transcript.value->segments[1].startMs, 3000);
    auto insights = testing::runTask(loop, backend.coach(*transcript.value));
    ASSERT_EQ(insights.failure(), "");
    EXPECT_EQ(insights.value->besoins.at(0).preuves, (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace recorder
