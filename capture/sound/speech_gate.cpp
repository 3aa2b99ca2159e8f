/*
 * Turns incoming samples into speech stretches: feed() fills fixed-length frames, frame() measures
 * each one against a moving noise floor and opens, extends or ends the current stretch, and
 * close() hands it out or drops it. State carries over between calls, so samples must arrive in
 * order and without gaps, in chunks of any size.
 */
#include "capture/sound/speech_gate.h"

#include <algorithm>
#include <cmath>

namespace recorder {

namespace {

constexpr int frameMs = 20;
constexpr double aboveFloor = 12, quietest = -55, loudAnyway = -30;
constexpr std::size_t floorFrames = 100;      // the floor: the quietest frame of the last 2 s
constexpr std::size_t shortestLoudFrames = 5;  // 100 ms: anything shorter is a click
constexpr double syllables = 10;  // dB between a stretch's loudest and quietest frames: speech rises and falls, a hum does not

double levelOf(std::span<const std::int16_t> frame) {
    double sum = 0;
    for (auto sample : frame) sum += double(sample) * sample;
    const double rms = std::sqrt(sum / double(frame.size())) / 32768.0;
    // Digital silence would give minus infinity, so it counts as -120 instead.
    return rms > 0 ? 20 * std::log10(rms) : -120;
}

}  // namespace

SpeechGate::SpeechGate(int rate, int pauseMs, int longestMs)
    : frameLength_(static_cast<std::size_t>(rate * frameMs / 1000)),
      pauseFrames_(static_cast<std::size_t>(pauseMs / frameMs)),
      longestSamples_(static_cast<std::size_t>(std::int64_t(rate) * longestMs / 1000)),
      beforeFrames_(100 / frameMs),
      afterFrames_(200 / frameMs) {}

std::vector<SpeechGate::Stretch> SpeechGate::feed(std::span<const std::int16_t> samples) {
    std::vector<Stretch> ended;
    while (!samples.empty()) {
        const auto taken = std::min(samples.size(), frameLength_ - partial_.size());
        partial_.insert(partial_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
        samples = samples.subspan(taken);
        if (partial_.size() < frameLength_) break;
        // position_ is still this frame's first sample while frame() runs, which relies on that to
        // place a stretch's start.
        frame(partial_, ended);
        position_ += static_cast<std::int64_t>(frameLength_);
        partial_.clear();
    }
    return ended;
}

void SpeechGate::frame(std::span<const std::int16_t> samples, std::vector<Stretch>& ended) {
    const double level = levelOf(samples);
    levels_.push_back(level);
    if (levels_.size() > floorFrames) levels_.pop_front();
    // The floor includes the frame just added. With a floor of -60 a frame must pass -48; with -70
    // the -55 limit decides, not -58.
    const double floor = *std::min_element(levels_.begin(), levels_.end());
    const bool loud = level > loudAnyway || (level > quietest && level > floor + aboveFloor);

    if (!open_) {
        if (!loud) {
            recent_.insert(recent_.end(), samples.begin(), samples.end());
            const auto kept = beforeFrames_ * frameLength_;
            if (recent_.size() > kept) recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(kept));
            return;
        }
        open_ = true;
        // With position_ at 16000 and 1600 samples kept from before, the stretch starts at 14400.
        current_.start = position_ - static_cast<std::int64_t>(recent_.size());
        current_.samples = std::move(recent_);
        recent_.clear();
        quietFrames_ = loudFrames_ = 0;
        loudest_ = quietest_ = level;
    }
    loudest_ = std::max(loudest_, level);
    quietest_ = std::min(quietest_, level);
    current_.samples.insert(current_.samples.end(), samples.begin(), samples.end());
    if (loud) {
        ++loudFrames_;
        quietFrames_ = 0;
    } else if (++quietFrames_ >= pauseFrames_) {
        // A pause: the stretch keeps a little of it after the last word.
        const auto dropped = (quietFrames_ - std::min(quietFrames_, afterFrames_)) * frameLength_;
        // At the defaults, 20 quiet frames less the 10 kept drops 3200 samples. quietFrames_
        // restarts with every stretch, so the cut never exceeds what current_ holds.
        current_.samples.resize(current_.samples.size() - dropped);
        close(ended);
        return;
    }
    if (current_.samples.size() >= longestSamples_) {
        close(ended);
        // Speech goes on: the next stretch starts where this one ends.
        open_ = true;
        // position_ has not moved past this frame yet, hence the added frame length.
        current_ = {position_ + static_cast<std::int64_t>(frameLength_), {}};
        quietFrames_ = loudFrames_ = 0;
        loudest_ = quietest_ = level;
    }
}

// Loud frames need not be adjacent, and quiet ones, the closing pause included, widen the level
// range tested here.
void SpeechGate::close(std::vector<Stretch>& ended) {
    if (loudFrames_ >= shortestLoudFrames && loudest_ - quietest_ >= syllables) ended.push_back(std::move(current_));
    current_ = {};
    open_ = false;
    quietFrames_ = loudFrames_ = 0;
}

}  // namespace recorder
