#pragma once

// A capture platform whose content, stream outcomes and buffers the test decides.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/manual_loop.h"
#include "async/task.h"
#include "capture/capture_source.h"
#include "model/errors.h"

namespace recorder::testing {

class ScriptedSource : public CaptureSource {
public:
    ShareableContent content;
    std::optional<std::string> startFailure, stopFailure;  // PlatformError descriptions
    std::optional<std::string> movieWarning;                // what the video's finish reports
    std::function<std::unique_ptr<MovieOutput>()> makeMovie;  // when set, the video attached instead
    std::optional<StreamConfiguration> configuration;       // of the last stream opened
    StreamHandlers handlers;
    bool stopped = false;
    bool movieAttached = false;
    std::function<void()> whileStopping;  // runs inside the stream's stop, as buffers still arrive

    ScriptedSource() {
        content.applications.push_back({42, "WhatsApp"});
        content.windows.push_back({42, true, {0, 0, 800, 600}});
        content.displays.push_back({{0, 0, 1920, 1080}, 1920, 1080});
    }

    Task<ShareableContent> shareableContent() override { co_return content; }

    std::unique_ptr<CaptureStream> openStream(const StreamConfiguration& c, StreamHandlers h) override {
        configuration = c;
        handlers = std::move(h);
        return std::make_unique<Stream>(*this);
    }

    // A stream that is gone delivers nothing, as a real one.
    void deliver(SampleKind kind, const SampleBuffer& buffer) {
        if (handlers.output) handlers.output(kind, buffer);
    }

    // One more running application with a window on the display.
    void addApplication(std::int32_t pid, const std::string& name) {
        content.applications.push_back({pid, name});
        content.windows.push_back({pid, true, {0, 0, 800, 600}});
    }

    // 0.1 s of a 16-bit mono tone at 16 kHz, timed at `seconds`.
    void deliverTone(SampleKind kind, double seconds, double amplitude = 0.5) {
        auto samples = std::make_shared<std::vector<std::int16_t>>(1600);
        for (std::size_t i = 0; i < samples->size(); ++i)
            (*samples)[i] = static_cast<std::int16_t>(amplitude * 32767 * std::sin(static_cast<double>(i) * 0.3));
        SampleBuffer buffer;
        buffer.frames = static_cast<std::int64_t>(samples->size());
        buffer.presentationTime = MediaTime::fromSeconds(seconds);
        buffer.format = StreamFormat{16000, StreamFormat::linearPCM, StreamFormat::isSignedInteger, 16};
        buffer.buffers = {{1, static_cast<std::uint32_t>(samples->size() * 2), samples->data()}};
        buffer.storage = samples;
        deliver(kind, buffer);
    }

private:
    class Movie : public MovieOutput {
    public:
        explicit Movie(ScriptedSource& source) : source_(source) {}
        Task<std::optional<std::string>> finish() override { co_return source_.movieWarning; }

    private:
        ScriptedSource& source_;
    };

    class Stream : public CaptureStream {
    public:
        explicit Stream(ScriptedSource& source) : source_(source) {}
        ~Stream() override { source_.handlers = {}; }
        std::unique_ptr<MovieOutput> attachMovie(const std::filesystem::path&) override {
            source_.movieAttached = true;
            if (source_.makeMovie) return source_.makeMovie();
            return std::make_unique<Movie>(source_);
        }
        Task<void> start() override {
            if (source_.startFailure) throw PlatformError(*source_.startFailure);
            co_return;
        }
        Task<void> stop() override {
            source_.stopped = true;
            if (source_.whileStopping) source_.whileStopping();
            if (source_.stopFailure) throw PlatformError(*source_.stopFailure);
            co_return;
        }

    private:
        ScriptedSource& source_;
    };
};

// Runs an operation on the loop to its end and gives back its value or rethrows its failure.
template <class T>
Task<void> settle(Task<T> task, std::optional<T>& value, std::exception_ptr& error, bool& done) {
    try {
        value = co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

inline Task<void> settle(Task<void> task, std::optional<bool>& value, std::exception_ptr& error, bool& done) {
    try {
        co_await std::move(task);
        value = true;
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}

template <class T>
auto complete(ManualLoop& loop, Task<T> task) {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
    spawn(loop, settle(std::move(task), value, error, done));
    if (!loop.runUntil([&] { return done; })) throw std::runtime_error("the operation never ended");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace recorder::testing
