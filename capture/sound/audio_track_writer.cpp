/*
 * Converts captured sound buffers into a growing 16 kHz mono WAV file. In append, a buffer goes
 * through mono, which averages its channels, then resample, which fills output_, then pad, which
 * writes silence for missing time, and last the write of output_ itself. The first buffer that
 * converts also opens the file and sets the time origin. framesWritten_ ties the steps together:
 * gaps, headers and the cut after a failure are all worked out from it. A failure stops later
 * appends, and finalize is still needed to write the last header.
 */
#include "capture/sound/audio_track_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "model/atomic_file.h"
#include "model/errors.h"

namespace recorder {
namespace {

// Fractional rates leave rounding residues in the running weights; a residue this small counts as
// zero.
constexpr double epsilon = 1e-9;
constexpr double longestPaddedGap = 7300;  // seconds
constexpr std::int64_t smallestPaddedGap = 1600;
constexpr std::size_t silenceChunkFrames = 8192;
// A crash loses at most this much sound: the header and the disk catch up at this pace.
constexpr std::int64_t refreshFrames = AudioTrackWriter::sampleRate;

// Lowest byte first whatever the host's order: 16000 (0x3E80) over four bytes becomes 80 3E 00 00.
void putLE(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Copied rather than cast, since the bytes may not be aligned for Sample. Integers are scaled by
// their full range: an int16 of 16384 gives 0.5, and -32768 gives -1.
template <class Sample>
double read(const std::uint8_t* at) {
    Sample value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::is_same_v<Sample, std::int16_t>) return value * (1.0 / 32768.0);
    else if constexpr (std::is_same_v<Sample, std::int32_t>) return value * (1.0 / 2147483648.0);
    else return static_cast<double>(value);
}

// Adds every finite sample of one buffer to its frame's sum.
template <class Sample>
void accumulate(const AudioBuffer& buffer, std::int64_t frames, std::vector<double>& sums) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.data);
    const std::size_t channels = buffer.channels;
    for (std::int64_t f = 0; f < frames; ++f) {
        const std::uint8_t* frame = bytes + static_cast<std::size_t>(f) * channels * sizeof(Sample);
        double sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            double x = read<Sample>(frame + c * sizeof(Sample));
            // A NaN or infinite sample adds nothing, yet its channel still counts in the average:
            // in stereo, 0.4 beside a NaN gives 0.2.
            if (std::isfinite(x)) sum += x;
        }
        sums[static_cast<std::size_t>(f)] += sum;
    }
}

enum class Encoding { float32, float64, int16, int32 };

Encoding encodingOf(const StreamFormat& format) {
    if (format.formatID == StreamFormat::linearPCM) {
        if (format.formatFlags & StreamFormat::isFloat) {
            if (format.bitsPerChannel == 32) return Encoding::float32;
            if (format.bitsPerChannel == 64) return Encoding::float64;
        } else if (format.formatFlags & StreamFormat::isSignedInteger) {
            if (format.bitsPerChannel == 16) return Encoding::int16;
            if (format.bitsPerChannel == 32) return Encoding::int32;
        }
    }
    throw RecorderError("Format du flux audio non pris en charge.");
}

// Buffers refused here are skipped without becoming a failure. The rate limits keep the resampling
// ratio between 0.5 and 12.
bool acceptable(const SampleBuffer& buffer) {
    return buffer.isValid && buffer.frames > 0 && buffer.presentationTime.isNumeric() && buffer.format &&
           buffer.format->sampleRate >= 8000 && buffer.format->sampleRate <= 192000;
}

}  // namespace

AudioTrackWriter::AudioTrackWriter(std::filesystem::path url, HeaderUpdates updates)
    : url_(std::move(url)), updates_(updates) {}

AudioTrackWriter::~AudioTrackWriter() {
    if (file_ >= 0) ::close(file_);
}

std::array<std::uint8_t, AudioTrackWriter::headerSize> AudioTrackWriter::header(std::int64_t frames) {
    const auto dataSize = static_cast<std::uint32_t>(frames * 2);
    std::array<std::uint8_t, headerSize> h{};
    std::memcpy(&h[0], "RIFF", 4);
    // The size leaves out the header's first eight bytes: 16000 frames make 32000 bytes of data
    // and 32036 here.
    putLE(&h[4], 36 + dataSize, 4);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    putLE(&h[16], 16, 4);
    putLE(&h[20], 1, 2);
    putLE(&h[22], 1, 2);
    putLE(&h[24], sampleRate, 4);
    putLE(&h[28], sampleRate * 2, 4);
    putLE(&h[32], 2, 2);
    putLE(&h[34], 16, 2);
    std::memcpy(&h[36], "data", 4);
    putLE(&h[40], dataSize, 4);
    return h;
}

std::vector<double> AudioTrackWriter::mono(const SampleBuffer& buffer, const StreamFormat& format) {
    const Encoding encoding = encodingOf(format);
    const std::uint64_t bytesPerSample = format.bitsPerChannel / 8;
    const std::int64_t frames = buffer.frames > 0 ? buffer.frames : 0;
    if (buffer.bufferListError) throw PlatformError(*buffer.bufferListError);

    // Usable buffers are chosen before anything is allocated, so a frame count
    // that no buffer backs cannot make the writer reserve memory for it.
    auto usable = [&](const AudioBuffer& audio) {
        if (!audio.data || audio.channels == 0 || frames > audio.byteSize) return false;
        // Computed in 64 bits, so a hostile channel count cannot wrap around the size check.
        return audio.byteSize >= std::uint64_t{audio.channels} * static_cast<std::uint64_t>(frames) * bytesPerSample;
    };
    std::uint64_t channelTotal = 0;
    for (const auto& audio : buffer.buffers)
        if (usable(audio)) channelTotal += audio.channels;
    if (channelTotal == 0) throw RecorderError("Échantillon audio vide.");

    std::vector<double> sums(static_cast<std::size_t>(frames), 0.0);
    for (const auto& audio : buffer.buffers) {
        if (!usable(audio)) continue;
        switch (encoding) {
            case Encoding::float32: accumulate<float>(audio, frames, sums); break;
            case Encoding::float64: accumulate<double>(audio, frames, sums); break;
            case Encoding::int16: accumulate<std::int16_t>(audio, frames, sums); break;
            case Encoding::int32: accumulate<std::int32_t>(audio, frames, sums); break;
        }
    }
    const double scale = 1.0 / static_cast<double>(channelTotal);
    for (double& sum : sums) sum *= scale;
    return sums;
}

int AudioTrackWriter::open(const MediaTime& at) {
    {
        int created = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (created < 0) throw RecorderError("Impossible de créer la piste WAV.");
        auto empty = header(0);
        // A replaced file keeps its old mode through O_TRUNC; the track is always private.
        bool written = ::fchmod(created, 0600) == 0;
        try {
            if (written) writeFully(created, empty.data(), empty.size());
        } catch (const PlatformError&) {
            written = false;
        }
        if (::close(created) != 0) written = false;
        if (!written) throw RecorderError("Impossible de créer la piste WAV.");
    }
    // Reopened without O_TRUNC, so the empty header stays and the seek puts the first sound right
    // after it.
    int fd = ::open(url_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw systemError(errno);
    if (::lseek(fd, 0, SEEK_END) < 0) {
        int error = errno;
        ::close(fd);
        throw systemError(error);
    }
    file_ = fd;
    firstTime_ = at;
    return fd;
}

void AudioTrackWriter::append(const SampleBuffer& buffer) {
    if (failure_) return;
    if (!acceptable(buffer)) return;
    try {
        // Converted before the file is opened, so a first buffer that throws here creates no file.
        auto samples = mono(buffer, *buffer.format);
        int output = file_ >= 0 ? file_ : open(buffer.presentationTime);
        // A partly filled frame is weighed in samples of the old rate, so it is dropped when the
        // rate changes; less than one output frame is lost.
        if (buffer.format->sampleRate != inputRate_) {
            inputRate_ = buffer.format->sampleRate;
            sum_ = 0;
            fill_ = 0;
        }
        // Only fills output_; pad then writes its silence ahead of these frames, measuring the gap
        // before they are counted.
        resample(samples);
        pad(buffer.presentationTime, output);
        writeFully(output, output_.data(), output_.size() * sizeof(std::int16_t));
        // Counted only after the whole write, so when that throws, keepWholeFrames cuts off the
        // part of this buffer that reached the file.
        framesWritten_ += static_cast<std::int64_t>(output_.size());
        if (updates_ == HeaderUpdates::periodic && framesWritten_ - framesInHeader_ >= refreshFrames) refreshHeader();
    } catch (const std::exception& error) {
        failure_ = describe(error);
        keepWholeFrames();
    }
}

void AudioTrackWriter::refreshHeader() {
    auto current = header(framesWritten_);
    // pwrite leaves the file offset alone, so the next sound still lands at the end.
    if (::pwrite(file_, current.data(), current.size(), 0) != static_cast<ssize_t>(current.size()))
        throw systemError(errno);
    framesInHeader_ = framesWritten_;
    // The header alone survives a killed process; a power cut needs the disk to have it too.
    // Paced by the clock, so a stream faster than real time does not sync at every second of sound.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSync_ >= std::chrono::seconds(1)) {
        ::fdatasync(file_);
        lastSync_ = now;
    }
}

// A write cut short (a full disk) leaves part of a buffer after the last whole frame:
// the file is cut back to what the header will count.
void AudioTrackWriter::keepWholeFrames() {
    if (file_ < 0) return;
    const auto end = static_cast<off_t>(headerSize) + static_cast<off_t>(framesWritten_) * 2;
    if (::ftruncate(file_, end) == 0) ::lseek(file_, end, SEEK_SET);
}

// Clamps to ±32767, so both signs scale alike and -32768 is never written: 0.5 becomes 16384, and
// 1.7 becomes 32767.
void AudioTrackWriter::emit(double y) {
    if (y < -1) {
        output_.push_back(-32767);
        return;
    }
    output_.push_back(static_cast<std::int16_t>(std::lround(std::min(y, 1.0) * 32767)));
}

// Each output frame is the average of the input time it covers, ratio samples long. At 48000 Hz
// the ratio is 3, so 0.3, 0.6 and 0.9 give 0.6. At 44100 Hz it is 2.75625: the third sample gives
// 0.75625 of its weight to the first frame and the rest to the next. sum_ and fill_ carry an
// unfinished frame into the next buffer.
void AudioTrackWriter::resample(const std::vector<double>& samples) {
    const double ratio = inputRate_ / sampleRate;
    output_.clear();
    output_.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) / ratio)) + 1);
    for (double x : samples) {
        double w = 1;
        while (w > epsilon) {
            double t = std::min(ratio - fill_, w);
            sum_ += x * t;
            fill_ += t;
            if (fill_ + epsilon >= ratio) {
                emit(sum_ / ratio);
                sum_ = 0;
                fill_ = 0;
            }
            w -= t;
        }
    }
}

// The gap is measured from the first buffer's time, not the previous one's, so small delays add up
// until they pass 1600 frames (0.1 s) and are filled together. A buffer 2 s after the first with
// 16000 frames written expects 32000: the 16000 missing go out as chunks of 8192 and 7808. Buffers
// earlier than the count add nothing.
void AudioTrackWriter::pad(const MediaTime& to, int output) {
    if (!firstTime_) return;
    const double s = secondsBetween(to, *firstTime_);
    if (!std::isfinite(s) || s > longestPaddedGap) return;
    const auto expected = static_cast<std::int64_t>(std::llround(s * sampleRate));
    std::int64_t gap = expected - framesWritten_;
    if (gap <= smallestPaddedGap) return;
    const std::vector<std::int16_t> silence(silenceChunkFrames, 0);
    while (gap > 0) {
        const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(gap, silenceChunkFrames));
        writeFully(output, silence.data(), chunk * sizeof(std::int16_t));
        framesWritten_ += static_cast<std::int64_t>(chunk);
        gap -= static_cast<std::int64_t>(chunk);
    }
}

// The header is rewritten even after a failed append, so it counts the frames that were kept. An
// earlier failure is not replaced by one from here. A second call finds the file closed and gives
// the same answer; a track that never opened gives false.
bool AudioTrackWriter::finalize() {
    if (file_ >= 0) {
        std::optional<std::string> error;
        try {
            auto final = header(framesWritten_);
            if (::pwrite(file_, final.data(), final.size(), 0) != static_cast<ssize_t>(final.size()))
                throw systemError(errno);
        } catch (const std::exception& e) {
            error = describe(e);
        }
        // Closed even after a failed rewrite, so no descriptor outlives the track.
        if (::close(file_) != 0 && !error) error = systemError(errno).what();
        file_ = -1;
        if (error && !failure_) failure_ = error;
    }
    return framesWritten_ > 0 && !failure_;
}

}  // namespace recorder
