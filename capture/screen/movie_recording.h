#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "async/main_loop.h"
#include "async/task.h"
#include "capture/capture_source.h"

namespace recorder {

// The outcome of one video file, reported by the recorder from any thread and
// awaited by the session once the audio tracks are safe.
class MovieRecording final : public MovieOutput {
public:
    struct Waiting {};
    struct Saved {};
    struct Failed {
        std::string description;
    };
    using State = std::variant<Waiting, Saved, Failed>;

    explicit MovieRecording(MainLoop& loop) : loop_(loop) {}

    // Any thread; the later report replaces the earlier one.
    void didFinishRecording();
    void didFail(std::string description);

    State state() const;

    // Nothing when the file was saved, else the warning for the call; waits about 7 s for an outcome.
    Task<std::optional<std::string>> finish() override;

private:
    MainLoop& loop_;
    mutable std::mutex lock_;
    State state_ = Waiting{};
};

}  // namespace recorder
