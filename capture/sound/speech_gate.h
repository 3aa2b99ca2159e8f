#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace recorder {

// Cuts one side's sound, as it comes, into stretches of speech to caption: a stretch ends when
// a pause follows speech, or once it has lasted `longest` (one that speaks on is cut, and the
// next stretch follows on at once). Speech is told from the noise by an energy gate over 20 ms
// frames: louder than the side's noise floor (its quietest frame of the last 2 s) by 12 dB and
// than -55 dBFS, or than -30 dBFS whatever the floor; and a stretch is speech only if its level
// rises and falls by 10 dB, as syllables do and a hum does not.
class SpeechGate {
public:
    struct Stretch {
        std::int64_t start = 0;  // its first sample's place in the side's sound
        std::vector<std::int16_t> samples;
    };

    explicit SpeechGate(int rate = 16000, int pauseMs = 400, int longestMs = 8000);

    // The side's next samples, in order; the stretches they end.
    std::vector<Stretch> feed(std::span<const std::int16_t> samples);

private:
    void frame(std::span<const std::int16_t> frame, std::vector<Stretch>& ended);
    void close(std::vector<Stretch>& ended);

    std::size_t frameLength_, pauseFrames_, longestSamples_, beforeFrames_, afterFrames_;
    std::vector<std::int16_t> partial_;   // the frame being filled
    std::vector<std::int16_t> recent_;    // the frames before speech, kept for its first syllable
    std::int64_t position_ = 0;           // samples seen so far
    std::deque<double> levels_;           // the last frames' levels, dBFS
    bool open_ = false;
    Stretch current_;
    std::size_t quietFrames_ = 0, loudFrames_ = 0;
    double loudest_ = 0, quietest_ = 0;   // of the stretch's frames
};

}  // namespace recorder
