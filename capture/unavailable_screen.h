#pragma once

#include <string>

#include "capture/screen_capture.h"

namespace recorder {

// A screen that cannot be recorded on this desktop yet: the call keeps its sound, and the
// video's outcome is the warning that says why.
class UnavailableScreen final : public ScreenCapture {
public:
    explicit UnavailableScreen(std::string reason) : reason_(std::move(reason)) {}

    std::unique_ptr<ScreenRecording> record(const std::filesystem::path&, const StreamConfiguration&,
                                            std::shared_ptr<MovieRecording> outcome) override {
        return std::make_unique<Recording>(reason_, std::move(outcome));
    }

private:
    class Recording final : public ScreenRecording {
    public:
        Recording(std::string reason, std::shared_ptr<MovieRecording> outcome)
            : reason_(std::move(reason)), outcome_(std::move(outcome)) {}
        void start() override { outcome_->didFail(reason_); }
        void stop() override {}

    private:
        std::string reason_;
        std::shared_ptr<MovieRecording> outcome_;
    };
    std::string reason_;
};

}  // namespace recorder
