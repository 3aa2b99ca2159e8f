#pragma once

// The analysis server in this process, on 127.0.0.1, under one token, its engines
// being those at `engines` (the fake engines' address): for the tests and benchmarks
// that need the server's own answers rather than set ones.

#include <chrono>
#include <string>
#include <thread>

#include "analysis_server/analysis.h"
#include "analysis_server/curl_chat_engine.h"
#include "analysis_server/curl_transcription_engine.h"
#include "analysis_server/engine_settings.h"
#include "analysis_server/httplib_analysis_server.h"

namespace recorder::testing {

class RunningAnalysis {
public:
    RunningAnalysis(const std::string& engines, std::string token)
        : transcription_(settings(engines)),
          chat_(settings(engines)),
          analysis_(&transcription_, &chat_, 8192),
          server_(analysis_, std::move(token)) {
        port_ = server_.bind("127.0.0.1", 0);
        thread_ = std::thread([this] { server_.serve(); });
        while (!server_.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RunningAnalysis() {
        server_.stop();
        thread_.join();
    }
    RunningAnalysis(const RunningAnalysis&) = delete;
    RunningAnalysis& operator=(const RunningAnalysis&) = delete;

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    static EngineSettings settings(const std::string& url) {
        EngineSettings s;
        s.url = url;
        s.model = "modele-test";
        return s;
    }

    CurlTranscriptionEngine transcription_;
    CurlChatEngine chat_;
    Analysis analysis_;
    HttplibAnalysisServer server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace recorder::testing
