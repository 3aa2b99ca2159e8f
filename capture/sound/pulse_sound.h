#pragma once

#include "capture/sound/sound_capture.h"

namespace recorder {

// Sound through the PulseAudio server, or PipeWire's Pulse server: the application's sound
// is followed sink input by sink input through monitor streams, never by moving anything
// the user routed; the microphone is a plain record stream.
class PulseSound final : public SoundCapture {
public:
    enum class Sides { clientAndCloser, closerOnly };
    explicit PulseSound(Sides sides = Sides::clientAndCloser) : sides_(sides) {}
    std::unique_ptr<SoundStream> open(const StreamConfiguration& configuration, StreamHandlers handlers) override;

private:
    Sides sides_;
};

// Whether the Pulse server that answers is PipeWire's; false when none answers.
bool pulseServerIsPipeWire();

}  // namespace recorder
