/*
 * Runs the capture side of a recording from memory. The test fills in the content, the caller
 * opens a stream and leaves its handlers here, and the test pushes tone buffers through them. Each
 * stream refers back to its source, taking the start failure from it and counting its stops there.
 */
#pragma once

// A capture platform driven by the test: which applications run, whether the
// stream starts, and the buffers each side delivers.

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "capture/capture_source.h"
#include "capture/permissions.h"
#include "model/errors.h"

namespace recorder::testing {

class FakeCaptureSource : public CaptureSource {
public:
    ShareableContent content;
    std::optional<std::string> startFailure;  // the stream's start throws this PlatformError
    StreamHandlers handlers;                  // of the last stream opened
    int streamsStopped = 0;

    void addApplication(std::int32_t pid, const std::string& name) {
        content.applications.push_back({pid, name});
        content.windows.push_back({pid, true, {0, 0, 800, 600}});
        // The display comes with the first application and is not repeated for later ones.
        if (content.displays.empty()) content.displays.push_back({{0, 0, 1920, 1080}, 1920, 1080});
    }

    Task<ShareableContent> shareableContent() override { co_return content; }

    std::unique_ptr<CaptureStream> openStream(const StreamConfiguration&, StreamHandlers h) override {
        handlers = std::move(h);
        return std::make_unique<Stream>(*this);
    }

    // One buffer of 0.1 s of a 16-bit mono tone at 16 kHz, timed at `seconds`.
    void deliver(SampleKind kind, double seconds, double amplitude = 0.5) {
        auto samples = std::make_shared<std::vector<std::int16_t>>(1600);
        // An amplitude from 0 to 1 stays within 16 bits: 0.5 peaks near 16383. Steps of 0.3 radian
        // at 16 kHz make about 764 Hz.
        for (std::size_t i = 0; i < samples->size(); ++i)
            (*samples)[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(i * 0.3));
        SampleBuffer buffer;
        buffer.frames = static_cast<std::int64_t>(samples->size());
        buffer.presentationTime = MediaTime::fromSeconds(seconds);
        buffer.format = StreamFormat{16000, StreamFormat::linearPCM, StreamFormat::isSignedInteger, 16};
        buffer.buffers = {{1, static_cast<std::uint32_t>(samples->size() * 2), samples->data()}};
        // The entry in buffers is a raw pointer, so this shared ownership keeps the samples alive
        // with the buffer.
        buffer.storage = samples;
        // Needs an earlier openStream, which supplies the handlers; they stay in place after a
        // stop.
        handlers.output(kind, buffer);
    }

private:
    class Stream : public CaptureStream {
    public:
        explicit Stream(FakeCaptureSource& source) : source_(source) {}
        std::unique_ptr<MovieOutput> attachMovie(const std::filesystem::path&) override {
            throw PlatformError("Pas de vidéo dans ce test.");
        }
        Task<void> start() override {
            // Thrown inside a coroutine, so the failure travels through the Task.
            if (source_.startFailure) throw PlatformError(*source_.startFailure);
            co_return;
        }
        Task<void> stop() override {
            ++source_.streamsStopped;
            co_return;
        }

    private:
        // Not owned: the source must outlive its streams.
        FakeCaptureSource& source_;
    };
};

class FakePermissions : public CapturePermissions {
public:
    std::optional<std::string> refusal;  // a RecorderError message
    Task<void> verify() override {
        if (refusal) throw RecorderError(*refusal);
        co_return;
    }
};

}  // namespace recorder::testing
