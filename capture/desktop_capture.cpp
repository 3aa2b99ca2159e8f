/*
 * Joins one sound stream and an optional screen recording into a single capture stream. Listing
 * the content, starting and stopping go through inBackground and are awaited; opening a stream and
 * attaching a video happen directly in the call. The video's outcome travels apart from stop(),
 * through an object shared by the screen recording and the handle the session holds.
 */
#include "capture/desktop_capture.h"

#include <optional>

#include "async/awaitables.h"

namespace recorder {
namespace {

// The session's handle on the video's outcome, which the screen recording shares.
class MovieHandle final : public MovieOutput {
public:
    explicit MovieHandle(std::shared_ptr<MovieRecording> recording) : recording_(std::move(recording)) {}
    Task<std::optional<std::string>> finish() override { return recording_->finish(); }

private:
    // Shared ownership keeps the outcome alive even when the stream has been destroyed first.
    std::shared_ptr<MovieRecording> recording_;
};

class DesktopStream final : public CaptureStream {
public:
    DesktopStream(MainLoop& loop, ScreenCapture& screen, StreamConfiguration configuration,
                  std::unique_ptr<SoundStream> sound)
        : loop_(loop), screen_(screen), configuration_(std::move(configuration)), sound_(std::move(sound)) {}

    std::unique_ptr<MovieOutput> attachMovie(const std::filesystem::path& file) override {
        auto recording = std::make_shared<MovieRecording>(loop_);
        // If this throws, movie_ stays null and the stream can still run with sound alone.
        movie_ = screen_.record(file, configuration_, recording);
        return std::make_unique<MovieHandle>(std::move(recording));
    }
    Task<void> start() override {
        co_await inBackground(loop_, [this] {
            // The video goes first: when it throws, the sound is not started.
            if (movie_) movie_->start();
            sound_->start();
        });
    }
    // The video is asked to end with the sound; its outcome arrives later. The sound stops
    // even when the video could not be asked to.
    Task<void> stop() override {
        co_await inBackground(loop_, [this] {
            std::optional<StreamStopFailure> failure;
            auto attempt = [&](StreamPart part, auto&& stopIt) {
                try {
                    stopIt();
                } catch (const std::exception& error) {
                    // The first failure wins: if both parts throw, the caller gets screenShare
                    // with the video's description, and the sound's is dropped.
                    if (!failure) failure.emplace(part, describe(error));
                }
            };
            if (movie_) attempt(StreamPart::screenShare, [this] { movie_->stop(); });
            attempt(StreamPart::soundServer, [this] { sound_->stop(); });
            if (failure) throw *failure;
        });
    }

private:
    MainLoop& loop_;
    ScreenCapture& screen_;
    const StreamConfiguration configuration_;
    std::unique_ptr<SoundStream> sound_;
    std::unique_ptr<ScreenRecording> movie_;
};

}  // namespace

Task<ShareableContent> DesktopCapture::shareableContent() {
    co_return co_await inBackground(loop_, [this] { return desktop_.shareableContent(); });
}

std::unique_ptr<CaptureStream> DesktopCapture::openStream(const StreamConfiguration& configuration,
                                                          StreamHandlers handlers) {
    // The handlers go to the sound stream alone; the screen capture gets none, and reports through
    // the video's outcome.
    return std::make_unique<DesktopStream>(loop_, screen_, configuration,
                                           sound_.open(configuration, std::move(handlers)));
}

}  // namespace recorder
