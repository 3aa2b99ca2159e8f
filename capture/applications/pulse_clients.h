#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace recorder {

// A program that plays or records through the sound server now, as its streams describe it.
struct SoundClient {
    std::int32_t pid = 0;    // on the host; 0 when the server knows none we can trust
    std::string name;        // application.name
    std::string binary;      // application.process.binary
    std::string iconName;    // application.icon_name
    std::string appID;       // application.id: the desktop entry's id, when it gives one
    bool operator==(const SoundClient&) const = default;
};

class SoundClientList {
public:
    virtual ~SoundClientList() = default;
    virtual std::vector<SoundClient> soundClients() = 0;
};

// The sound server's clients that have a stream (playing or recording), from the PulseAudio
// server or PipeWire's Pulse server. Each listing is one short exchange; a server that is
// absent or does not answer in time lists nothing.
class PulseClients final : public SoundClientList {
public:
    explicit PulseClients(std::chrono::milliseconds patience = std::chrono::milliseconds(1000))
        : patience_(patience) {}
    std::vector<SoundClient> soundClients() override;

private:
    std::chrono::milliseconds patience_;
};

}  // namespace recorder
