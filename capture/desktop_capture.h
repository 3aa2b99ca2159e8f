#pragma once

#include "async/main_loop.h"
#include "capture/applications/desktop_content.h"
#include "capture/capture_source.h"
#include "capture/screen/screen_capture.h"
#include "capture/sound/sound_capture.h"

namespace recorder {

// Capture put together from the desktop's three adapters: what can be recorded, the sound
// and the screen. The session sees one source whichever adapters the desktop chose.
class DesktopCapture final : public CaptureSource {
public:
    DesktopCapture(MainLoop& loop, DesktopContent& desktop, SoundCapture& sound, ScreenCapture& screen)
        : loop_(loop), desktop_(desktop), sound_(sound), screen_(screen) {}

    Task<ShareableContent> shareableContent() override;
    std::unique_ptr<CaptureStream> openStream(const StreamConfiguration& configuration,
                                              StreamHandlers handlers) override;

private:
    MainLoop& loop_;
    DesktopContent& desktop_;
    SoundCapture& sound_;
    ScreenCapture& screen_;
};

}  // namespace recorder
