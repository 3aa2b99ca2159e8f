#pragma once

#include <chrono>

#include "capture/inputs.h"

namespace recorder {

// The audio server's input sources, without the monitors of its outputs.
// Each listing is one short exchange with the server; a server that is absent
// or does not answer in time lists nothing.
class PulseMicrophones final : public MicrophoneList {
public:
    explicit PulseMicrophones(std::chrono::milliseconds patience = std::chrono::milliseconds(1500))
        : patience_(patience) {}
    std::vector<AudioInput> microphones() override;

private:
    std::chrono::milliseconds patience_;
};

}  // namespace recorder
