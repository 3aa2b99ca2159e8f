/*
 * Answers transcription and chat requests from a local HTTP server with replies a test can predict
 * from what it sent. Tests set the behaviour through the setters; the handlers run on the server's
 * threads, copy or take that state under one mutex, and store what they received for the test to
 * read back. Sound is judged by amplitude alone, and each loud stretch becomes a segment. Chat
 * replies come from a queue first, then from the ids found in the prompt. The constructor returns
 * once the server is running, so url() can be used at once.
 */
#include "tests/analysis_server/fake_engines.h"

#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace recorder::testing {
namespace {

using nlohmann::json;

// The WAV header's own rate is not read, so audio must arrive at this rate for the times to be
// right.
constexpr int rate = 16000;
// Sample magnitude from which a frame counts as sound. The hiss of speechTrack stays within -16 to
// 15, so by itself it makes no stretch.
constexpr int loud = 200;
// Pauses inside a sentence are shorter; the silence between two regions is longer.
constexpr std::size_t longestPause = rate * 6 / 10;

// The loud stretches of a 16 kHz mono WAV, in seconds.
std::vector<std::pair<double, double>> loudStretches(const std::string& wav, double& seconds) {
    // 44 bytes is the plain PCM header, skipped without looking inside. A request without a file
    // gives an empty string and also ends here.
    if (wav.size() < 44) throw std::runtime_error("not a WAV");
    const std::size_t frames = (wav.size() - 44) / 2;
    seconds = double(frames) / rate;
    auto sample = [&](std::size_t i) {
        // Low byte first. Both bytes are made unsigned before joining, or a negative low byte
        // would spread its sign over the high one: 38 FF gives 0xFF38, which the cast turns into
        // -200.
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[44 + 2 * i]) |
                                         (static_cast<std::uint8_t>(wav[45 + 2 * i]) << 8));
    };
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t i = 0; i < frames; ++i) {
        if (std::abs(sample(i)) < loud) continue;
        // Ends are exclusive. The limit is 9600 frames: after a stretch ending at 16000, sound at
        // 25600 extends it and sound at 25601 opens a new one.
        if (!found.empty() && i - found.back().second <= longestPause) found.back().second = i + 1;
        else found.emplace_back(i, i + 1);
    }
    std::vector<std::pair<double, double>> stretches;
    for (auto [a, b] : found) stretches.emplace_back(double(a) / rate, double(b) / rate);
    return stretches;
}

}  // namespace

FakeEngines::FakeEngines() : server_(std::make_unique<httplib::Server>()) {
    server_->Get("/health", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"status":"ok"})", "application/json");
    });
    server_->Post("/v1/audio/transcriptions", [this](const httplib::Request& request, httplib::Response& response) {
        Hearing hearing;
        std::chrono::milliseconds delay;
        double timesRealTime;
        std::vector<Known> known;
        HeardRequest heard;
        {
            // Copied so that the lock is free during the sleeps below; a request keeps the
            // behaviour it started with even if the test changes it meanwhile.
            std::lock_guard lock(mutex_);
            hearing = hearing_;
            delay = delay_;
            timesRealTime = timesRealTime_;
            known = known_;
        }
        auto field = [&](const char* name) { return request.has_file(name) ? request.get_file_value(name).content : ""; };
        const std::string wav = field("file");
        heard.bytes = wav.size();
        heard.model = field("model");
        heard.language = field("language");
        heard.responseFormat = field("response_format");
        heard.granularity = field("timestamp_granularities[]");
        heard.temperature = field("temperature");
        // Also fills heard.seconds, so it must come before the request is recorded.
        auto stretches = loudStretches(wav, heard.seconds);
        {
            std::lock_guard lock(mutex_);
            // Recorded before any wait or failure, so slow and refused requests show up in
            // transcriptions() too.
            transcriptions_.push_back(heard);
        }
        // At 10 times real time, 30 s of audio waits 3 s. This comes before the switch, so it also
        // holds back the failures and adds to the delay of slow.
        if (timesRealTime > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(heard.seconds / timesRealTime));
        // A case that breaks goes on to the normal answer below; one that returns has already set
        // its reply.
        switch (hearing) {
        case Hearing::slow:
            std::this_thread::sleep_for(delay);
            break;
        case Hearing::html:
            response.set_content("<html><body>Bienvenue sur nginx</body></html>", "text/html");
            return;
        case Hearing::failsOpenai:
            response.status = 500;
            response.set_content(R"({"error":{"message":"model overloaded","type":"server_error","param":null,"code":null}})",
                                 "application/json");
            return;
        case Hearing::failsWhisperCpp:
            response.status = 500;
            response.set_content(R"({"error":"failed to read WAV file"})", "application/json");
            return;
        case Hearing::notTranscript:
            response.set_content(R"({"object":"list","data":[]})", "application/json");
            return;
        case Hearing::failsLongAudio:
            // Exactly ten seconds still passes.
            if (heard.seconds <= 10.0) break;
            response.status = 500;
            response.set_content(R"({"error":"audio too long"})", "application/json");
            return;
        default:
            break;
        }
        json segments = json::array();
        int id = 0;
        for (auto [start, end] : stretches) {
            std::string text = " phrase " + std::to_string(id + 1);
            // Any plausible length beats this start value, so once sentences are known a stretch
            // takes the nearest one however poor the match; a tie keeps the earlier. With 2.0 s
            // and 3.5 s known, a stretch of 2.9 s takes the second.
            double nearest = 1e9;
            for (const auto& sentence : known)
                if (std::abs(sentence.seconds - (end - start)) < nearest) {
                    nearest = std::abs(sentence.seconds - (end - start));
                    text = " " + sentence.text;
                }
            json segment = {{"id", id}, {"start", start}, {"end", end}, {"text", text}};
            if (hearing != Hearing::whisperCpp)
                segment.update({{"avg_logprob", -0.2}, {"no_speech_prob", 0.01}, {"compression_ratio", 1.1}});
            segments.push_back(segment);
            ++id;
        }
        // Added even when no stretch was found, and last in the list although it starts at 0.
        if (hearing == Hearing::withSilenceText)
            segments.push_back({{"id", id}, {"start", 0.0}, {"end", 0.4}, {"text", "Sous-titres réalisés par la communauté"},
                                {"avg_logprob", -1.4}, {"no_speech_prob", 0.93}});
        // Stretches 1 to 3 and 5 to 7 become 1 to 5.3 and 5 to 7. The ends are changed before the
        // reversal, while i + 1 is still the later segment.
        if (hearing == Hearing::disordered && segments.size() >= 2) {
            // Each ends after the next one starts, and they come last first.
            for (std::size_t i = 0; i + 1 < segments.size(); ++i)
                segments[i]["end"] = segments[i + 1]["start"].get<double>() + 0.3;
            std::reverse(segments.begin(), segments.end());
        }
        json answer = {{"task", "transcribe"}, {"language", hearing == Hearing::whisperCpp ? "french" : "fr"},
                       {"duration", heard.seconds}, {"text", ""}, {"segments", segments}};
        response.set_content(answer.dump(), "application/json");
    });
    server_->Post("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
        json body = json::parse(request.body);
        std::string content;
        {
            std::lock_guard lock(mutex_);
            chats_.push_back(body);
            if (!chatAnswers_.empty()) {
                content = chatAnswers_.front();
                chatAnswers_.pop_front();
            }
        }
        // An empty string in the queue gets the default too. The default reads the second message,
        // so the request must have one.
        if (content.empty()) content = insightsFor(body["messages"][1]["content"].get<std::string>());
        json answer = {{"id", "chatcmpl-1"},
                       {"object", "chat.completion"},
                       {"choices", json::array({{{"index", 0},
                                                 {"message", {{"role", "assistant"}, {"content", content}}},
                                                 {"finish_reason", "stop"}}})}};
        response.set_content(answer.dump(), "application/json");
    });
    // The system picks a free port, so several runs can share the machine. Binding apart from
    // listening makes the port known before the thread starts.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Thrown before the thread exists, so nothing is left running.
    if (port_ < 0) throw std::runtime_error("the fake engines cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes the listening call return; without it join() would wait for good. Joining comes
// before the members the handlers use are destroyed.
FakeEngines::~FakeEngines() {
    server_->stop();
    thread_.join();
}

std::string FakeEngines::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Leaving out the delay resets it to zero. The speed and sentences from hearAtSpeed stay in force.
void FakeEngines::hear(Hearing hearing, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    hearing_ = hearing;
    delay_ = delay;
}

void FakeEngines::hearAtSpeed(double timesRealTime, std::vector<Known> sentences) {
    std::lock_guard lock(mutex_);
    timesRealTime_ = timesRealTime;
    known_ = std::move(sentences);
}

// Replaces the answers still waiting instead of adding to them.
void FakeEngines::chatAnswers(std::vector<std::string> contents) {
    std::lock_guard lock(mutex_);
    chatAnswers_.assign(contents.begin(), contents.end());
}

std::vector<FakeEngines::HeardRequest> FakeEngines::transcriptions() const {
    std::lock_guard lock(mutex_);
    return transcriptions_;
}

std::vector<json> FakeEngines::chats() const {
    std::lock_guard lock(mutex_);
    return chats_;
}

// Ids keep the order of the prompt within each of the two forms, and repeats are kept.
std::string FakeEngines::insightsFor(const std::string& prompt) {
    std::vector<std::int64_t> ids;
    static const std::regex cited(R"(\[(\d+)\])");
    for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), cited); it != std::sregex_iterator(); ++it)
        ids.push_back(std::stoll((*it)[1]));
    // Insights given back to a merge request cite their proofs in JSON instead.
    static const std::regex proofs(R"("preuves":\[([0-9,]*)\])");
    for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), proofs); it != std::sregex_iterator(); ++it) {
        std::string list = (*it)[1];
        std::size_t at = 0;
        // For "3,7" the parts start at 0 and 2, and the end of the list stands in for the last
        // comma. Empty parts are skipped, since stoll would throw on them.
        while (at < list.size()) {
            auto comma = list.find(',', at);
            if (comma == std::string::npos) comma = list.size();
            if (comma > at) ids.push_back(std::stoll(list.substr(at, comma - at)));
            at = comma + 1;
        }
    }
    json cited_ids = ids;
    // Lets a test see what becomes of a citation that the prompt does not contain, as long as no
    // real id is 9999.
    cited_ids.push_back(9999);
    json note = {{"observation", "Le client parle du prix."}, {"conseil", "Reformuler la valeur."}, {"preuves", cited_ids}};
    return json{{"resume", "Appel de découverte."}, {"besoins", json::array({note})}, {"objections", json::array()},
                {"engagements", json::array()}, {"prochaine_action", nullptr}, {"points_forts", json::array()},
                {"coaching", json::array({note})}}
        .dump();
}

}  // namespace recorder::testing
