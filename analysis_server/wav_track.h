#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace recorder {

inline constexpr int trackRate = 16000;

// Told of bytes of a track that will not be read again soon.
using PagesRead = std::function<void(std::span<const unsigned char>)>;

// The samples of one mono 16-bit 16 kHz track, read where they lie (the bytes
// need not be aligned). The bytes must outlive the track.
class PcmTrack {
public:
    PcmTrack() = default;
    PcmTrack(const unsigned char* data, std::size_t frames, PagesRead pagesRead = {})
        : data_(data), frames_(frames), pagesRead_(std::move(pagesRead)) {}

    std::size_t frames() const { return frames_; }
    std::int16_t operator[](std::size_t frame) const {
        const unsigned char* p = data_ + 2 * frame;
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    }
    // Appends frames [start, end) to samples.
    void copy(std::size_t start, std::size_t end, std::vector<std::int16_t>& samples) const;
    // Appends frames [start, end) to a WAV file's data, little-endian.
    void appendBytes(std::size_t start, std::size_t end, std::string& out) const;
    // Frames [start, end) are done with for now: a track mapped from a file gives
    // their memory back (each call's upload would otherwise stay resident whole).
    void readDone(std::size_t start, std::size_t end) const {
        if (pagesRead_ && end > start) pagesRead_({data_ + 2 * start, 2 * (end - start)});
    }
    PcmTrack withPagesRead(PagesRead pagesRead) const { return PcmTrack(data_, frames_, std::move(pagesRead)); }

private:
    const unsigned char* data_ = nullptr;
    std::size_t frames_ = 0;
    PagesRead pagesRead_;
};

// Reads a WAV file as the application writes it: PCM, one channel, 16 kHz,
// 16 bits, with sizes in its header that match the file. Anything else throws
// AnswerError 400.
PcmTrack readWavTrack(std::span<const unsigned char> file, const std::string& sideName);

// A complete WAV file (44-byte header) holding samples.
std::string wavFile(const std::vector<std::int16_t>& samples);
// The 44-byte header of a WAV file of that many frames.
std::string wavHeader(std::size_t frames);

}  // namespace recorder
