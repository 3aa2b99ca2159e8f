#pragma once

#include <filesystem>
#include <memory>

#include "capture/capture_source.h"
#include "capture/screen/movie_recording.h"

namespace recorder {

// The screen recorded into a video file. Both calls block, so they are made off the main loop.
class ScreenRecording {
public:
    virtual ~ScreenRecording() = default;
    // Starts and waits until it runs. Throws PlatformError with the platform's description.
    virtual void start() = 0;
    // Asks for the end, so that the file is closed playable; the outcome reaches the MovieRecording.
    virtual void stop() = 0;
};

// The desktop's screen.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // The stream's display, at its picture size and frame rate. Throws PlatformError when it cannot be made.
    virtual std::unique_ptr<ScreenRecording> record(const std::filesystem::path& file,
                                                    const StreamConfiguration& configuration,
                                                    std::shared_ptr<MovieRecording> outcome) = 0;
};

}  // namespace recorder
