#pragma once

#include <memory>

#include "async/main_loop.h"
#include "capture/capture_source.h"

namespace recorder {

// Capture through the PulseAudio server (or PipeWire's Pulse server): the
// application's sound is followed sink input by sink input through monitor
// streams, never by moving anything the user routed; the microphone is a
// plain record stream. Applications, windows and displays come from X11.
class PulseSource final : public CaptureSource {
public:
    explicit PulseSource(MainLoop& loop) : loop_(loop) {}

    Task<ShareableContent> shareableContent() override;
    std::unique_ptr<CaptureStream> openStream(const StreamConfiguration& configuration,
                                              StreamHandlers handlers) override;

private:
    MainLoop& loop_;
};

}  // namespace recorder
