#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "capture/sample_buffer.h"
#include "model/errors.h"

namespace recorder {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// What can be captured right now.
struct ShareableContent {
    struct Application {
        std::int32_t processID = 0;
        std::string name;
    };
    struct Window {
        std::int32_t ownerProcessID = 0;
        bool isOnScreen = false;
        Rect frame;
    };
    struct Display {
        Rect frame;
        std::int32_t width = 0, height = 0;  // in points
    };
    std::vector<Application> applications;
    std::vector<Window> windows;
    std::vector<Display> displays;
    // False where the desktop does not tell other applications' windows (Wayland): then
    // neither windows nor displays are listed, and the screen capture finds its own.
    bool windowsKnown = true;
};

// What a stream records: one application's sound, a microphone and the
// picture of one display.
struct StreamConfiguration {
    std::int32_t processID = 0;
    ShareableContent::Display display;
    std::string microphone;  // empty: the default input
    double sampleRate = 48000;
    std::int32_t channelCount = 1;
    std::int32_t width = 64, height = 64;
    double minimumFrameInterval = 1;  // seconds
};

// The kind of buffer a stream delivers: the application's sound is the client's,
// the microphone the closer's.
enum class SampleKind { screen, audio, microphone };

// The part of the desktop that stopped a stream by itself, or failed to stop it: the call's
// warning names it.
enum class StreamPart { soundServer, screenShare, desktop };

// A stream's stop() failure, with the part that failed.
class StreamStopFailure : public PlatformError {
public:
    StreamStopFailure(StreamPart part, const std::string& description) : PlatformError(description), part(part) {}
    StreamPart part;
};

// Where a stream reports. Both may be called from any thread.
struct StreamHandlers {
    std::function<void(SampleKind, SampleBuffer)> output;
    // The platform stopped the stream by itself; the text describes why.
    std::function<void(StreamPart, std::string)> stopped;
};

// The video file written beside a stream.
class MovieOutput {
public:
    virtual ~MovieOutput() = default;
    // After the stream has stopped: nothing when the file was saved, else the warning for the call.
    virtual Task<std::optional<std::string>> finish() = 0;
};

// One capture stream. Once stop() has returned, no more buffers arrive; the
// destructor stops a stream still running.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Records the screen into the file as well; before start(). Throws on failure.
    virtual std::unique_ptr<MovieOutput> attachMovie(const std::filesystem::path& file) = 0;
    virtual Task<void> start() = 0;
    virtual Task<void> stop() = 0;
};

// The platform half of a capture session.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual Task<ShareableContent> shareableContent() = 0;
    // Throws when the stream cannot be made.
    virtual std::unique_ptr<CaptureStream> openStream(const StreamConfiguration& configuration,
                                                      StreamHandlers handlers) = 0;
};

}  // namespace recorder
