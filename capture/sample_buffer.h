#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/media_time.h"

namespace recorder {

// The layout of an audio stream's samples.
struct StreamFormat {
    static constexpr std::uint32_t linearPCM = 0x6c70636d;  // 'lpcm'
    static constexpr std::uint32_t isFloat = 1;
    static constexpr std::uint32_t isSignedInteger = 4;

    double sampleRate = 0;
    std::uint32_t formatID = linearPCM;
    std::uint32_t formatFlags = 0;
    std::uint32_t bitsPerChannel = 0;
};

// One block of samples: interleaved when it holds several channels.
struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t byteSize = 0;
    const void* data = nullptr;  // may be null
};

// One captured buffer of audio with its time, as the capture stream delivers it.
struct SampleBuffer {
    bool isValid = true;
    std::int64_t frames = 0;
    MediaTime presentationTime;
    std::optional<StreamFormat> format;
    std::vector<AudioBuffer> buffers;  // several one-channel buffers form planar data
    // Set when the buffer list cannot be obtained: the platform's description.
    std::optional<std::string> bufferListError;
    // Keeps the bytes the buffers point to alive while the buffer travels between threads.
    std::shared_ptr<const void> storage;
};

// A copy of mono 32-bit float samples at the rate, the first one at timeNs (nanoseconds).
inline SampleBuffer monoFloatBuffer(std::uint32_t rate, std::int64_t timeNs, const float* samples, std::size_t count) {
    auto bytes = std::make_shared<std::vector<float>>(samples, samples + count);
    SampleBuffer buffer;
    buffer.frames = static_cast<std::int64_t>(count);
    buffer.presentationTime = MediaTime::make(timeNs, 1'000'000'000);
    buffer.format = StreamFormat{static_cast<double>(rate), StreamFormat::linearPCM, StreamFormat::isFloat, 32};
    buffer.buffers.push_back({1, static_cast<std::uint32_t>(count * sizeof(float)), bytes->data()});
    buffer.storage = std::move(bytes);
    return buffer;
}

}  // namespace recorder
