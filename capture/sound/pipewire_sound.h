#pragma once

#include "capture/sound/pulse_sound.h"
#include "capture/sound/sound_capture.h"

namespace recorder {

// Sound on a PipeWire desktop: the application's sound straight from PipeWire, one capture
// stream linked to each of its output streams as they come, timed by PipeWire's own clock;
// the application's streams stay on the sinks the user chose. The microphone is the Pulse
// server's plain record stream.
class PipeWireSound final : public SoundCapture {
public:
    std::unique_ptr<SoundStream> open(const StreamConfiguration& configuration, StreamHandlers handlers) override;

    // Whether a PipeWire daemon takes our connection.
    static bool reachable();

private:
    PulseSound microphones_{PulseSound::Sides::closerOnly};
};

}  // namespace recorder
