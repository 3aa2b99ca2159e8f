#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "analysis_server/echo_removal.h"

namespace recorder {

// One engine as serveur.ini describes it.
struct EngineSettings {
    std::string url;  // base address; "/v1/…" is added
    std::string model;
    std::string language = "fr";
    std::filesystem::path keyFile;  // the API key, alone in a file
    std::string keyVariable;        // or the environment variable holding it
    // No request gets less time than this, however short its audio or prompt.
    std::chrono::seconds shortestBudget{120};
    // Seconds a transcription request may take per second of audio.
    double budgetPerAudioSecond = 2.5;

    bool configured() const { return !url.empty(); }
    // The API key from its file or variable; empty when none. Never logged.
    std::string apiKey() const;
};

struct ServerSettings {
    std::string listen = "127.0.0.1:8765";
    std::filesystem::path tokenFile;
    EngineSettings transcription;
    EngineSettings coaching;
    std::size_t contextTokens = 8192;
    EchoSetting echo = EchoSetting::automatic;
};

// Reads serveur.ini; relative paths are taken from the file's folder. A missing
// file gives the defaults. Throws RecorderError with the reason in French.
ServerSettings readServerSettings(const std::filesystem::path& file);

struct ListenAddress {
    std::string host;
    int port = 0;
    bool loopback() const;
};

// "host:port" (IPv4 or a name). Throws RecorderError.
ListenAddress listenAddress(const std::string& text);

}  // namespace recorder
