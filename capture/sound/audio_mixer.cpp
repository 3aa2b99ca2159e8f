#include "capture/sound/audio_mixer.h"

#include <algorithm>
#include <cmath>

namespace recorder {
namespace {

// A stream whose samples come this much later than counted did not deliver some: it was paused
// (a corked input delivers nothing), or its server, held up, lost time. What follows goes to
// its time, silence before it. Timing readings jitter by less; earlier than counted is never a gap.
constexpr double gapSeconds = 0.01;
// Timing readings jitter by a few milliseconds; drift is corrected beyond this.
constexpr double toleranceSeconds = 0.002;
// At most one sample in this many is repeated or left out: 0.5 %, too little to hear.
constexpr std::int64_t adjustmentSpacing = 200;
// Drift is judged on readings averaged over about this long.
constexpr double smoothingSeconds = 0.5;
// An input appearing now may bring samples captured a little earlier.
constexpr double leadSeconds = 0.05;
// Longer than any recording: an input that holds the mix for this long holds it until it closes.
constexpr double foreverSeconds = 1e6;
// Samples further than this from what is pending come from a clock gone wrong.
constexpr double longestSpanSeconds = 10;

}  // namespace

AudioMixer::AudioMixer(double rate, double quietSeconds)
    : rate_(rate),
      quietFrames_(static_cast<std::int64_t>(std::min(quietSeconds, foreverSeconds) * rate)) {}

std::int64_t AudioMixer::frameAt(std::int64_t timeNs) const {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(timeNs) * rate_ / 1e9));
}

std::int64_t AudioMixer::timeOf(std::int64_t frame) const {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(frame) * 1e9 / rate_));
}

void AudioMixer::open(std::uint32_t input, std::int64_t nowNs) {
    auto& in = inputs_[input];
    in.open = true;
    in.next.reset();
    in.error = 0;
    in.openedAt = frameAt(nowNs) - static_cast<std::int64_t>(leadSeconds * rate_);
}

void AudioMixer::close(std::uint32_t input) {
    auto it = inputs_.find(input);
    if (it == inputs_.end()) return;
    it->second.open = false;
    it->second.next.reset();
}

void AudioMixer::add(std::uint32_t input, std::int64_t timeNs, const float* samples, std::size_t count) {
    if (count == 0) return;
    auto& in = inputs_[input];
    in.open = true;
    const std::int64_t measured = frameAt(timeNs);
    if (!in.next) {
        // Anchored by its first sample, but never over the input's own earlier samples.
        in.next = std::max(measured, in.end);
        in.error = static_cast<double>(measured - *in.next);
        in.sinceAdjustment = 0;
    } else if (const std::int64_t drift = measured - *in.next; drift > gapSeconds * rate_) {
        in.next = measured;
        in.error = 0;
    } else {
        const double weight = std::min(1.0, static_cast<double>(count) / (smoothingSeconds * rate_));
        in.error += (static_cast<double>(drift) - in.error) * weight;
    }

    std::int64_t frame = *in.next;
    const auto span = static_cast<std::int64_t>(longestSpanSeconds * rate_);
    if (emitted_ || !mix_.empty()) {
        const std::int64_t pending = emitted_ ? *emitted_ : start_;
        const std::int64_t earliest = emitted_ ? *emitted_ : pending - span;
        const std::int64_t clamped = std::clamp(frame, earliest, pending + static_cast<std::int64_t>(mix_.size()) + span);
        // Frames already handed out cannot change: a late sample goes to the first free frame,
        // and the drift correction takes the input back to its place.
        in.error -= static_cast<double>(clamped - frame);
        frame = std::max(clamped, in.end);
    }

    const auto room = static_cast<std::int64_t>(count) + static_cast<std::int64_t>(count) / adjustmentSpacing + 1;
    reserve(frame, frame + room);
    const double tolerance = toleranceSeconds * rate_;
    std::int64_t out = frame;
    for (std::size_t i = 0; i < count; ++i) {
        if (++in.sinceAdjustment >= adjustmentSpacing && std::fabs(in.error) > tolerance) {
            in.sinceAdjustment = 0;
            ++adjustments_;
            if (in.error < 0) {
                in.error += 1;  // left out: what follows moves one frame earlier
                continue;
            }
            // One frame between the previous sample and this one: what follows moves one frame later.
            mix_[static_cast<std::size_t>(out++ - start_)] += (in.last + samples[i]) / 2;
            in.error -= 1;
        }
        mix_[static_cast<std::size_t>(out++ - start_)] += samples[i];
        in.last = samples[i];
    }
    in.next = out;
    in.end = std::max(in.end, out);
    mix_.resize(static_cast<std::size_t>(std::max(pendingEnd(), out) - start_));
}

std::int64_t AudioMixer::pendingEnd() const {
    std::int64_t end = start_;
    for (const auto& [input, in] : inputs_)
        if (in.end > end) end = in.end;
    return end;
}

void AudioMixer::reserve(std::int64_t from, std::int64_t to) {
    if (mix_.empty() && !emitted_) start_ = from;
    if (from < start_) {
        mix_.insert(mix_.begin(), static_cast<std::size_t>(start_ - from), 0.f);
        start_ = from;
    }
    if (to - start_ > static_cast<std::int64_t>(mix_.size())) mix_.resize(static_cast<std::size_t>(to - start_), 0.f);
}

std::optional<AudioMixer::Chunk> AudioMixer::take(std::int64_t nowNs) {
    if (!emitted_ && mix_.empty()) return std::nullopt;  // nothing has played yet
    const std::int64_t now = frameAt(nowNs);
    std::int64_t until = now - static_cast<std::int64_t>(leadSeconds * rate_);
    for (const auto& [input, in] : inputs_) {
        if (!in.open) continue;
        // An input not anchored yet waits from when it opened.
        const std::int64_t from = in.next ? *in.next : in.openedAt;
        if (from >= now - quietFrames_) until = std::min(until, from);
    }
    return handOut(until);
}

std::optional<AudioMixer::Chunk> AudioMixer::flush() {
    return handOut(start_ + static_cast<std::int64_t>(mix_.size()));
}

std::optional<AudioMixer::Chunk> AudioMixer::handOut(std::int64_t until) {
    if (mix_.empty() && !emitted_) return std::nullopt;
    if (until <= start_) return std::nullopt;
    Chunk chunk;
    chunk.timeNs = timeOf(start_);
    const auto length = static_cast<std::size_t>(until - start_);
    const std::size_t mixed = std::min(length, mix_.size());
    chunk.samples.assign(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(mixed));
    chunk.samples.resize(length, 0.f);
    mix_.erase(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(mixed));
    start_ = until;
    emitted_ = until;
    // A closed input whose samples are all out has nothing left to guard.
    std::erase_if(inputs_, [&](const auto& entry) { return !entry.second.open && entry.second.end <= until; });
    return chunk;
}

}  // namespace recorder
