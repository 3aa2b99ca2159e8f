#include "capture/audio_mixer.h"

#include <algorithm>
#include <cmath>

namespace recorder {
namespace {

// Latency estimates settle over the first second of a stream; more drift than this is a real pause or a jump.
constexpr double resyncSeconds = 0.3;
constexpr double longestSpanSeconds = 10;

}  // namespace

std::int64_t AudioMixer::frameAt(std::int64_t timeNs) const {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(timeNs) * rate_ / 1e9));
}

void AudioMixer::add(std::uint32_t input, std::int64_t timeNs, const float* samples, std::size_t count) {
    std::int64_t frame = frameAt(timeNs);
    if (auto it = next_.find(input); it != next_.end() && std::llabs(frame - it->second) <= resyncSeconds * rate_)
        frame = it->second;
    next_[input] = frame + static_cast<std::int64_t>(count);

    // Frames already handed out cannot change any more.
    std::int64_t skip = emitted_ ? std::max<std::int64_t>(0, *emitted_ - frame) : 0;
    if (skip >= static_cast<std::int64_t>(count)) return;
    frame += skip;
    samples += skip;
    count -= static_cast<std::size_t>(skip);

    if (mix_.empty()) start_ = frame;
    if (frame < start_) {
        mix_.insert(mix_.begin(), static_cast<std::size_t>(start_ - frame), 0.f);
        start_ = frame;
    }
    const std::int64_t end = frame - start_ + static_cast<std::int64_t>(count);
    // A span this long means a clock went wrong; holding it would only grow memory.
    if (end > longestSpanSeconds * rate_) return;
    if (end > static_cast<std::int64_t>(mix_.size())) mix_.resize(static_cast<std::size_t>(end), 0.f);
    float* target = mix_.data() + (frame - start_);
    for (std::size_t i = 0; i < count; ++i) target[i] += samples[i];
}

std::optional<AudioMixer::Chunk> AudioMixer::take(std::int64_t untilNs) {
    const std::int64_t until = untilNs == INT64_MAX ? INT64_MAX : frameAt(untilNs);
    const std::int64_t available = std::min<std::int64_t>(static_cast<std::int64_t>(mix_.size()), until - start_);
    if (available <= 0) return std::nullopt;
    Chunk chunk;
    chunk.timeNs = static_cast<std::int64_t>(std::llround(static_cast<double>(start_) * 1e9 / rate_));
    chunk.samples.assign(mix_.begin(), mix_.begin() + available);
    mix_.erase(mix_.begin(), mix_.begin() + available);
    start_ += available;
    emitted_ = start_;
    return chunk;
}

}  // namespace recorder
