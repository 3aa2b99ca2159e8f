#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/date.h"
#include "model/stored_part.h"
#include "model/uuid.h"

namespace recorder {

// Which party a track, a segment or an offset belongs to.
enum class Side { closer, client };

inline constexpr std::array<Side, 2> allSides{Side::closer, Side::client};

std::string_view text(Side side);
std::optional<Side> sideFromText(std::string_view text);

struct Transcript {
    struct Segment {
        std::int64_t id = 0;
        Side side = Side::closer;
        std::int64_t startMs = 0;
        std::int64_t endMs = 0;
        std::string text;
        bool operator==(const Segment&) const = default;
    };

    std::vector<Segment> segments;
    std::vector<Side> missing;
    // Absent and empty are different answers of the server; both are kept.
    std::optional<std::vector<Side>> failed;

    bool operator==(const Transcript&) const = default;
};

struct Insights {
    struct Note {
        std::string observation;
        std::string conseil;
        std::vector<std::int64_t> preuves;
        bool operator==(const Note&) const = default;
    };

    std::string resume;
    std::vector<Note> besoins;
    std::vector<Note> objections;
    std::vector<Note> engagements;
    std::optional<Note> prochaine_action;
    std::vector<Note> points_forts;
    std::vector<Note> coaching;

    bool operator==(const Insights&) const = default;
};

struct Call {
    enum class Phase { recording, saved, transcribing, coaching, ready, failed };

    Uuid id;
    Date startedAt;
    std::string platform;
    std::string contact;
    std::int64_t durationMs = 0;
    Phase phase = Phase::recording;
    std::optional<std::string> warning;
    std::optional<std::string> error;
    // Side text → milliseconds after the earliest track start; a side that got nothing has no key.
    std::map<std::string, std::int64_t> offsets;
    // Read from the call's file only when looked at.
    StoredPart<Transcript> transcript;
    StoredPart<Insights> insights;

    // A new recording of the named application: fresh id, started now, nothing else yet.
    static Call create(std::string platform);

    bool operator==(const Call&) const = default;
};

std::string_view text(Call::Phase phase);
std::optional<Call::Phase> phaseFromText(std::string_view text);

// The base address of the analysis server, as accepted by ServerConfig::address().
struct ServerAddress {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;
    std::string path;  // "" or "/"

    // scheme://host[:port] followed by the path.
    std::string text() const;
    bool operator==(const ServerAddress&) const = default;
};

struct ServerConfig {
    std::string endpoint = "http://127.0.0.1:8765";
    std::string token;

    // The server's base address; throws RecorderError when the endpoint is not
    // an https address or http://127.0.0.1 with nothing but a port and "/".
    ServerAddress address() const;

    bool operator==(const ServerConfig&) const = default;
};

}  // namespace recorder
