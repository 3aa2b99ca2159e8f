#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace recorder {

// Sums several timestamped mono streams of one rate into one stream. Each input
// is laid end to end from its first time, so clock jitter between its buffers
// makes neither clicks nor gaps; an input whose time drifts too far is placed
// anew. Frames are handed out once no input can still add to them.
class AudioMixer {
public:
    struct Chunk {
        std::int64_t timeNs = 0;  // time of the first sample
        std::vector<float> samples;
    };

    explicit AudioMixer(double rate) : rate_(rate) {}

    void add(std::uint32_t input, std::int64_t timeNs, const float* samples, std::size_t count);
    // Forgets an input's position: its next buffer is placed by its own time.
    void forget(std::uint32_t input) { next_.erase(input); }
    // The mixed frames that begin before untilNs, if any.
    std::optional<Chunk> take(std::int64_t untilNs);
    // Everything still pending.
    std::optional<Chunk> flush() { return take(INT64_MAX); }

private:
    std::int64_t frameAt(std::int64_t timeNs) const;

    double rate_;
    std::map<std::uint32_t, std::int64_t> next_;  // input → frame its next buffer continues at
    std::int64_t start_ = 0;                      // frame of mix_[0]
    std::optional<std::int64_t> emitted_;         // first frame not handed out yet
    std::vector<float> mix_;
};

}  // namespace recorder
