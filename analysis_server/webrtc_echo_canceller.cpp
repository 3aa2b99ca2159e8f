#include "analysis_server/webrtc_echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <string>

#include "model/errors.h"

namespace recorder {
namespace {

class WebrtcEchoCanceller final : public EchoCanceller {
public:
    WebrtcEchoCanceller() {
        // The bulk delay is taken out before: the short filter is enough, and twice as fast as the extended one.
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
        processing_.reset(webrtc::AudioProcessing::Create(config));
        if (!processing_ || processing_->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError ||
            processing_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) !=
                webrtc::AudioProcessing::kNoError)
            throw RecorderError("Le module d’annulation d’écho de WebRTC ne démarre pas.");
        for (auto* frame : {&near_, &far_}) {
            frame->sample_rate_hz_ = trackRate;
            frame->num_channels_ = 1;
            frame->samples_per_channel_ = EchoCanceller::frame;
        }
    }

    void cancel(std::span<const std::int16_t, frame> far, std::span<std::int16_t, frame> near) override {
        std::copy(far.begin(), far.end(), far_.data_);
        std::copy(near.begin(), near.end(), near_.data_);
        // A frame refused is passed on as it came: a recording is never lost to its cleaning.
        if (processing_->ProcessReverseStream(&far_) != webrtc::AudioProcessing::kNoError) return;
        processing_->set_stream_delay_ms(0);
        if (processing_->ProcessStream(&near_) != webrtc::AudioProcessing::kNoError) return;
        std::copy(near_.data_, near_.data_ + frame, near.begin());
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> processing_;
    webrtc::AudioFrame near_, far_;
};

}  // namespace

std::unique_ptr<EchoCanceller> webrtcEchoCanceller() { return std::make_unique<WebrtcEchoCanceller>(); }

}  // namespace recorder
