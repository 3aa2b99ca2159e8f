#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "capture/movie_recording.h"
#include "capture/screen_capture.h"

namespace recorder {

// Records a region of the X11 screen into an MPEG-4 file with H.264 video,
// through a GStreamer pipeline. The bus's end of stream saves the recording,
// an error fails it with the error's message.
class GstMovie final : public ScreenRecording {
public:
    struct Picture {
        std::int32_t x = 0, y = 0, width = 0, height = 0;  // the screen region, in pixels
        std::int32_t outputWidth = 0, outputHeight = 0;    // the file's picture
        std::int32_t framesPerSecond = 24;
    };

    // Creates the file (0600) and builds the pipeline. Throws PlatformError when either cannot be made.
    GstMovie(const std::filesystem::path& file, const Picture& picture, std::shared_ptr<MovieRecording> outcome);
    ~GstMovie() override;
    GstMovie(const GstMovie&) = delete;
    GstMovie& operator=(const GstMovie&) = delete;

    // Starts recording and waits until it runs. Throws PlatformError with the pipeline's description.
    void start() override;
    // Asks for the end of the stream, so that the file is closed playable; returns at once.
    void stop() override;

private:
    struct Pipeline;
    std::unique_ptr<Pipeline> pipeline_;
};

// The X11 screen through ximagesrc: the region of the stream's display.
class XImageScreen final : public ScreenCapture {
public:
    std::unique_ptr<ScreenRecording> record(const std::filesystem::path& file,
                                            const StreamConfiguration& configuration,
                                            std::shared_ptr<MovieRecording> outcome) override;
};

}  // namespace recorder
