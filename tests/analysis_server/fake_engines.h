#pragma once

// Engines as real HTTP servers on 127.0.0.1, speaking the OpenAI shapes (and
// whisper.cpp's variants) that the analysis server uses. The recogniser hears
// the loud stretches of the audio it receives and answers one segment for each,
// timed in that audio; the chat model answers set contents or, by default,
// valid insights citing the segment ids of its prompt.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace recorder::testing {

class FakeEngines {
public:
    enum class Hearing {
        openai,           // verbose_json with avg_logprob and no_speech_prob
        whisperCpp,       // language as a full name, no compression_ratio
        withSilenceText,  // adds a segment marked as no speech
        disordered,       // segments reversed and overlapping
        slow,             // answers after `delay`
        html,             // a web page
        failsOpenai,      // 500 {"error":{"message":…}}
        failsWhisperCpp,  // 500 {"error":"…"}
        notTranscript,    // 200 JSON without segments
        failsLongAudio,   // 500 for audio over ten seconds, verbose_json otherwise
    };

    FakeEngines();
    ~FakeEngines();
    FakeEngines(const FakeEngines&) = delete;
    FakeEngines& operator=(const FakeEngines&) = delete;

    std::string url() const;

    void hear(Hearing hearing, std::chrono::milliseconds delay = {});
    // A sentence the recogniser knows, by its length.
    struct Known {
        double seconds = 0;
        std::string text;
    };
    // Heard as an engine of that speed would: each answer comes after the audio's length divided
    // by timesRealTime, and each loud stretch is the known sentence nearest its length.
    void hearAtSpeed(double timesRealTime, std::vector<Known> sentences);
    // Contents answered by the next chat requests, in order; then the default.
    void chatAnswers(std::vector<std::string> contents);

    struct HeardRequest {
        double seconds = 0;  // length of the WAV received
        std::size_t bytes = 0;
        std::string model, language, responseFormat, granularity, temperature;
    };
    std::vector<HeardRequest> transcriptions() const;
    std::vector<nlohmann::json> chats() const;

    // The default chat content for a prompt: every id it cites, plus one invented.
    static std::string insightsFor(const std::string& prompt);

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    Hearing hearing_ = Hearing::openai;
    std::chrono::milliseconds delay_{};
    double timesRealTime_ = 0;  // 0: at once
    std::vector<Known> known_;
    std::deque<std::string> chatAnswers_;
    std::vector<HeardRequest> transcriptions_;
    std::vector<nlohmann::json> chats_;
};

}  // namespace recorder::testing
