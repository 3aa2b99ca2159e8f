#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "capture/sample_buffer.h"

namespace recorder {

// Turns one side's captured audio into a mono 16-bit 16 kHz WAV file that stays
// aligned with real time: a sample's position is its time since the first
// buffer, pauses of the stream being filled with silence. Not thread-safe: the
// capture session calls it from its one sample queue.
class AudioTrackWriter {
public:
    static constexpr std::int32_t sampleRate = 16000;
    static constexpr std::size_t headerSize = 44;

    // periodic: the header follows the sound on disk while recording; finalOnly: written once,
    // at the end (what the benchmark compares against).
    enum class HeaderUpdates { periodic, finalOnly };

    explicit AudioTrackWriter(std::filesystem::path url, HeaderUpdates updates = HeaderUpdates::periodic);
    ~AudioTrackWriter();
    AudioTrackWriter(const AudioTrackWriter&) = delete;
    AudioTrackWriter& operator=(const AudioTrackWriter&) = delete;

    // The WAV header of a track of the given number of 16-bit mono frames.
    static std::array<std::uint8_t, headerSize> header(std::int64_t frames);

    // The buffer's frames averaged over all its channels, scaled to ±1.
    // Throws RecorderError for an unsupported format or a buffer with no usable data.
    static std::vector<double> mono(const SampleBuffer& buffer, const StreamFormat& format);

    // Takes one buffer; every failure is kept in failure() and ends the track's growth.
    // About once a second of sound the header is brought up to date and the file synced,
    // so that a track cut by a crash still reads as the audio written until then.
    void append(const SampleBuffer& buffer);

    // Writes the final header and closes the file. True when the track holds frames and never failed.
    bool finalize();

    const std::filesystem::path& url() const { return url_; }
    const std::optional<MediaTime>& firstTime() const { return firstTime_; }
    const std::optional<std::string>& failure() const { return failure_; }
    std::int64_t framesWritten() const { return framesWritten_; }
    // The 16 kHz frames the last append wrote, after any silence it put in for a gap.
    std::span<const std::int16_t> lastFrames() const { return output_; }

private:
    int open(const MediaTime& at);
    void resample(const std::vector<double>& samples);
    void pad(const MediaTime& to, int output);
    void emit(double y);
    void refreshHeader();
    void keepWholeFrames();

    const std::filesystem::path url_;
    const HeaderUpdates updates_;
    std::chrono::steady_clock::time_point lastSync_{};
    std::optional<MediaTime> firstTime_;
    std::optional<std::string> failure_;
    int file_ = -1;
    std::int64_t framesWritten_ = 0;
    std::int64_t framesInHeader_ = 0;
    double sum_ = 0;
    double fill_ = 0;
    double inputRate_ = 0;
    std::vector<std::int16_t> output_;  // the current buffer's 16 kHz samples, reused
};

}  // namespace recorder
