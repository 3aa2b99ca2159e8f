#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

// A running process that shows windows on the desktop.
struct RunningApplication {
    std::int32_t pid = 0;
    std::optional<std::string> name;  // display name; absent when the desktop gives none
    bool regular = true;              // an ordinary application, not a panel, dock or background helper
    bool isRecorder = false;          // this application's own process
    bool terminated = false;
};

// An audio input the closer can speak into.
struct AudioInput {
    std::string id;    // stable identifier, as the audio server names it
    std::string name;  // human-readable description
};

class ApplicationList {
public:
    virtual ~ApplicationList() = default;
    virtual std::vector<RunningApplication> runningApplications() = 0;
};

class MicrophoneList {
public:
    virtual ~MicrophoneList() = default;
    // Input devices only: monitors of outputs are not microphones.
    virtual std::vector<AudioInput> microphones() = 0;
};

}  // namespace recorder
