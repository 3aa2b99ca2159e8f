#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis_server/echo_removal.h"

namespace recorder {

// The engines of one kind as serveur.ini describes them.
struct EngineSettings {
    std::string url;  // base address, or several separated by commas; "/v1/…" is added
    std::string model;
    std::string language = "fr";
    std::filesystem::path keyFile;  // the API key, alone in a file
    std::string keyVariable;        // or the environment variable holding it
    // No request gets less time than this, however short its audio or prompt.
    std::chrono::seconds shortestBudget{120};
    // Seconds a transcription request may take per second of audio.
    double budgetPerAudioSecond = 2.5;

    // Requests each engine is given at once (whisper.cpp's server takes one at a time).
    std::size_t atOnce = 1;

    bool configured() const { return !addresses().empty(); }
    // Each engine's base address, in the order written.
    std::vector<std::string> addresses() const;
    // These settings for one of the engines.
    EngineSettings only(const std::string& address) const;
    // The API key from its file or variable; empty when none. Never logged.
    std::string apiKey() const;
};

struct ServerSettings {
    std::string listen = "127.0.0.1:8765";
    std::filesystem::path tokenFile;
    // TLS when both are given (PEM files), plain HTTP otherwise.
    std::filesystem::path certificate;
    std::filesystem::path privateKey;
    // The sellers' names and the hashes of their tokens.
    std::filesystem::path sellersFile;
    // A call that would wait longer than this for its turn is refused with 503.
    std::chrono::seconds longestWait{1800};
    EngineSettings transcription;
    EngineSettings coaching;
    std::size_t contextTokens = 8192;
    EchoSetting echo = EchoSetting::automatic;
};

// Reads serveur.ini; relative paths are taken from the file's folder. A missing
// file gives the defaults. Throws RecorderError with the reason in French,
// naming the line of an unknown or malformed setting.
ServerSettings readServerSettings(const std::filesystem::path& file);

// The line of serveur.ini a message points at: « key = value » de [group].
std::string settingLine(const std::string& group, const std::string& key, const std::string& value);

struct ListenAddress {
    std::string host;
    int port = 0;
    bool loopback() const;
};

// "host:port" (IPv4 or a name). Throws RecorderError.
ListenAddress listenAddress(const std::string& text);

}  // namespace recorder
