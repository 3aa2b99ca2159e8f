/*
 * Cleans one frame of the near track in place, first with a speexdsp echo canceller and then with
 * a preprocessor pass. The constructor ties the two speexdsp states together and cancel() runs
 * them in sequence. Both adapt from frame to frame, so an instance has to be given the frames of
 * one recording in order.
 */
#include "bench/speex_echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>

namespace recorder {
namespace {

// 128 ms: the bulk delay is taken out before, the room's tail remains.
constexpr int filterLength = trackRate / 8;

class SpeexEchoCanceller final : public EchoCanceller {
public:
    SpeexEchoCanceller()
        : echo_(speex_echo_state_init(int(frame), filterLength)), preprocess_(speex_preprocess_state_init(int(frame), trackRate)) {
        int rate = trackRate, off = 0;
        speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &off);
    }
    ~SpeexEchoCanceller() override {
        // The preprocessor was given a pointer to the echo state, so it goes first.
        speex_preprocess_state_destroy(preprocess_);
        speex_echo_state_destroy(echo_);
    }
    SpeexEchoCanceller(const SpeexEchoCanceller&) = delete;
    SpeexEchoCanceller& operator=(const SpeexEchoCanceller&) = delete;

    void cancel(std::span<const std::int16_t, frame> far, std::span<std::int16_t, frame> near) override {
        // The canceller reads near while it writes here; near is overwritten only after both
        // steps.
        std::array<std::int16_t, frame> cleaned;
        speex_echo_cancellation(echo_, near.data(), far.data(), cleaned.data());
        speex_preprocess_run(preprocess_, cleaned.data());
        std::copy(cleaned.begin(), cleaned.end(), near.begin());
    }

private:
    SpeexEchoState* echo_;
    SpeexPreprocessState* preprocess_;
};

}  // namespace

std::unique_ptr<EchoCanceller> speexEchoCanceller() { return std::make_unique<SpeexEchoCanceller>(); }

}  // namespace recorder
