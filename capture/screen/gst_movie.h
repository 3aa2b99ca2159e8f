#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "capture/screen/movie_recording.h"
#include "capture/screen/screen_capture.h"

namespace recorder {

// Records the screen into an MPEG-4 file with H.264 video, through a GStreamer pipeline: a
// region of the X11 screen, or a PipeWire screen-cast stream. The bus's end of stream saves the
// recording, an error fails it with the error's message.
class GstMovie final : public ScreenRecording {
public:
    struct Picture {
        std::int32_t x = 0, y = 0, width = 0, height = 0;  // the X11 screen region, in pixels
        std::int32_t outputWidth = 0, outputHeight = 0;    // the file's picture
        std::int32_t framesPerSecond = 24;
    };
    // A screen cast's stream: the PipeWire connection (the movie keeps its own copy) and node.
    struct PipeWireStream {
        int fd = -1;
        std::uint32_t node = 0;
        std::int32_t windowWidth = 0, windowHeight = 0;  // a window's size as the portal gave it; 0 for a screen
    };

    // Creates the file (0600) and builds the pipeline. Throws PlatformError when either cannot be made.
    GstMovie(const std::filesystem::path& file, const Picture& picture, std::shared_ptr<MovieRecording> outcome,
             std::optional<PipeWireStream> stream = std::nullopt);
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
