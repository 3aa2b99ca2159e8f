#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "async/main_loop.h"
#include "capture/screen/screen_capture.h"

namespace recorder {

// Where the desktop's restore token is kept between calls, so that the seller picks the window
// or screen once, not at every call. Main loop only.
class ScreenShareMemory {
public:
    virtual ~ScreenShareMemory() = default;
    virtual std::optional<std::string> restoreToken() const = 0;
    virtual void keepRestoreToken(const std::string& token) = 0;
};

// The screen of a Wayland session through the desktop's ScreenCast portal (GDBus): the portal's
// dialog lets the seller choose a window or a screen and is this session's screen-recording
// consent; its PipeWire stream feeds the same H.264 chain as the X11 screen. A dialog the seller
// cancels fails the start; a desktop without the portal records the call's sound only, with a warning.
// A portal that never answers fails the start once the seller has had time to choose.
class PortalScreen final : public ScreenCapture {
public:
    // memory: may be null, then every call asks anew. dialogPatience: how long each of the
    // portal's requests may wait for its answer, the dialog's included.
    PortalScreen(MainLoop& loop, ScreenShareMemory* memory,
                 std::chrono::milliseconds dialogPatience = std::chrono::minutes(3))
        : loop_(loop), memory_(memory), dialogPatience_(dialogPatience) {}

    std::unique_ptr<ScreenRecording> record(const std::filesystem::path& file,
                                            const StreamConfiguration& configuration,
                                            std::shared_ptr<MovieRecording> outcome) override;

private:
    MainLoop& loop_;
    ScreenShareMemory* memory_;
    std::chrono::milliseconds dialogPatience_;
};

}  // namespace recorder
