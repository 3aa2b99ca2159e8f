#pragma once

#include <memory>

#include "analysis_server/echo_removal.h"

namespace recorder {

// speexdsp's echo canceller (MDF) with its preprocessor's residual echo
// suppression, noise suppression off, measured against WebRTC's.
std::unique_ptr<EchoCanceller> speexEchoCanceller();

}  // namespace recorder
