#include "capture/screen/movie_recording.h"

#include <chrono>

#include "async/awaitables.h"

namespace recorder {
namespace {

constexpr auto pause = std::chrono::milliseconds(100);
constexpr int pausesBeforeGivingUp = 70;

}  // namespace

void MovieRecording::didFinishRecording() {
    std::lock_guard guard(lock_);
    state_ = Saved{};
}

void MovieRecording::didFail(std::string description) {
    std::lock_guard guard(lock_);
    state_ = Failed{std::move(description)};
}

MovieRecording::State MovieRecording::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

Task<std::optional<std::string>> MovieRecording::finish() {
    // Read once at the start and after each of the first 69 pauses; the 70th pause ends the wait.
    for (int pauses = 0; pauses < pausesBeforeGivingUp; ++pauses) {
        State current = state();
        if (std::holds_alternative<Saved>(current)) co_return std::nullopt;
        if (auto* failed = std::get_if<Failed>(&current)) co_return "Vidéo interrompue · " + failed->description;
        co_await sleepFor(loop_, pause);  // a cancelled pause counts all the same
    }
    co_return "La vidéo n’a pas confirmé sa finalisation. Les pistes audio restent accessibles.";
}

}  // namespace recorder
