#pragma once

#include <memory>

#include "analysis_server/echo_removal.h"

namespace recorder {

// The acoustic echo canceller of WebRTC's audio processing module (the one
// PulseAudio's echo-cancel module uses), at high suppression, so that what its
// adaptive filter leaves of the echo is suppressed too.
std::unique_ptr<EchoCanceller> webrtcEchoCanceller();

}  // namespace recorder
