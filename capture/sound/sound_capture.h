#pragma once

#include <memory>

#include "capture/capture_source.h"

namespace recorder {

// One application's sound and a microphone, recorded until stopped. Both calls block, so
// they are made off the main loop.
class SoundStream {
public:
    virtual ~SoundStream() = default;
    // Throws PlatformError when the sound server refuses.
    virtual void start() = 0;
    // Once it returns, no more buffers arrive.
    virtual void stop() = 0;
};

// The sound server.
class SoundCapture {
public:
    virtual ~SoundCapture() = default;
    virtual std::unique_ptr<SoundStream> open(const StreamConfiguration& configuration, StreamHandlers handlers) = 0;
};

}  // namespace recorder
