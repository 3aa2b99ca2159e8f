#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace recorder {

// Places the audio of several mono inputs of one rate on one time line and sums
// them. Each record stream of an input is anchored once, at the time of its
// first sample; its later samples are placed by counting. The times it keeps
// reporting measure its clock's drift, which is taken up by adding a frame
// between two samples or leaving one out, spread out, so no sample is ever mixed twice and
// a stream's own samples never overlap; a time well after the count marks samples that
// never came, and what follows goes to its time. Mixed frames are handed out in one
// unbroken run, silence where no input plays, once no open input can still add
// to them.
class AudioMixer {
public:
    struct Chunk {
        std::int64_t timeNs = 0;  // time of the first sample
        std::vector<float> samples;
    };

    // quietSeconds: how far behind the present an open input's samples (or its opening, before
    // its first samples) may be before it no longer holds the others back: one that stopped
    // delivering while its stream drains, one whose stream waits to start. By default open
    // inputs hold the mix until they close: right for a single input.
    explicit AudioMixer(double rate, double quietSeconds = std::numeric_limits<double>::infinity());

    // A new record stream of the input is about to deliver: what comes after nowNs waits for it.
    void open(std::uint32_t input, std::int64_t nowNs);
    // Samples of the input's current stream; timeNs is when its first sample was captured.
    void add(std::uint32_t input, std::int64_t timeNs, const float* samples, std::size_t count);
    // The input's stream ended; a later one is anchored anew.
    void close(std::uint32_t input);

    // The mixed frames no open input can still change, as of nowNs.
    std::optional<Chunk> take(std::int64_t nowNs);
    // Everything still pending.
    std::optional<Chunk> flush();

    // Frames added or samples left out so far to follow the inputs' clocks.
    std::int64_t adjustments() const { return adjustments_; }

private:
    struct Input {
        bool open = false;
        std::optional<std::int64_t> next;  // frame the stream's next sample goes to; absent: not anchored
        std::int64_t end = INT64_MIN;      // frame after the input's last sample, over all its streams
        std::int64_t openedAt = 0;         // frame from which an open input without samples holds the mix
        double error = 0;                  // measured minus counted position, smoothed, in frames
        std::int64_t sinceAdjustment = 0;
        float last = 0;  // its previous sample
    };

    std::int64_t frameAt(std::int64_t timeNs) const;
    std::int64_t timeOf(std::int64_t frame) const;
    void reserve(std::int64_t from, std::int64_t to);
    std::int64_t pendingEnd() const;
    std::optional<Chunk> handOut(std::int64_t until);

    double rate_;
    std::int64_t quietFrames_;
    std::map<std::uint32_t, Input> inputs_;
    std::optional<std::int64_t> emitted_;  // first frame not handed out yet; absent: nothing placed yet
    std::int64_t start_ = 0;               // frame of mix_[0]
    std::vector<float> mix_;
    std::int64_t adjustments_ = 0;
};

}  // namespace recorder
