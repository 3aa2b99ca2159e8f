/*
 * Supplies capture tests with input and reads back their output. interleaved() copies plain
 * samples into shared storage and describes them with formatOf(); constant16k() is its short form
 * for a steady mono signal. readWav() goes the other way: it splits a file at the fixed offsets of
 * a 44-byte header and judges nothing, so the checks are left to the test.
 */
#pragma once

// Sample buffers built from plain values, and track files read back.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "capture/sample_buffer.h"

namespace recorder::testing {

// Sample is a floating point or signed integer type; its size gives the bits, so int16_t gives 16
// and float 32.
template <class Sample>
StreamFormat formatOf(double rate) {
    StreamFormat format;
    format.sampleRate = rate;
    format.formatFlags = std::is_floating_point_v<Sample> ? StreamFormat::isFloat : StreamFormat::isSignedInteger;
    format.bitsPerChannel = sizeof(Sample) * 8;
    return format;
}

// One interleaved buffer of the given samples, which it owns.
template <class Sample>
SampleBuffer interleaved(double rate, std::uint32_t channels, const std::vector<Sample>& samples, double seconds) {
    // The buffer list holds a bare pointer into this copy, so storage must share ownership of it
    // for as long as the buffer lives.
    auto bytes = std::make_shared<std::vector<Sample>>(samples);
    SampleBuffer buffer;
    // 960 samples in 2 channels make 480 frames. channels must not be zero.
    buffer.frames = static_cast<std::int64_t>(samples.size() / channels);
    buffer.presentationTime = MediaTime::fromSeconds(seconds);
    buffer.format = formatOf<Sample>(rate);
    buffer.buffers.push_back({channels, static_cast<std::uint32_t>(bytes->size() * sizeof(Sample)), bytes->data()});
    buffer.storage = bytes;
    return buffer;
}

// A mono 16 kHz buffer of `frames` copies of one value.
inline SampleBuffer constant16k(std::int16_t value, std::size_t frames, double seconds) {
    return interleaved<std::int16_t>(16000, 1, std::vector<std::int16_t>(frames, value), seconds);
}

struct WavFile {
    std::string riff, wave, fmt, data;
    std::uint32_t riffSize = 0, fmtSize = 0, sampleRate = 0, byteRate = 0, dataSize = 0;
    std::uint16_t format = 0, channels = 0, blockAlign = 0, bits = 0;
    std::uintmax_t fileSize = 0;
    std::vector<std::int16_t> samples;  // everything after the header
};

inline WavFile readWav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WavFile wav;
    wav.fileSize = bytes.size();
    // Too short for a header: only fileSize is set and the rest stays zero or empty.
    if (bytes.size() < 44) return wav;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        // Copied rather than cast, as the offset in the string need not be aligned for the type.
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    wav.riff = bytes.substr(0, 4);
    wav.riffSize = u32(4);
    wav.wave = bytes.substr(8, 4);
    wav.fmt = bytes.substr(12, 4);
    wav.fmtSize = u32(16);
    wav.format = u16(20);
    wav.channels = u16(22);
    wav.sampleRate = u32(24);
    wav.byteRate = u32(28);
    wav.blockAlign = u16(32);
    wav.bits = u16(34);
    wav.data = bytes.substr(36, 4);
    wav.dataSize = u32(40);
    // Counted from the file's real length, not from dataSize, so a stale header hides no sound. An
    // odd last byte is dropped.
    wav.samples.resize((bytes.size() - 44) / 2);
    if (!wav.samples.empty()) std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

}  // namespace recorder::testing
