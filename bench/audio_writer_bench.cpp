// The track writer against libspeexdsp doing the same work: 48 kHz stereo float
// buffers of 960 frames down to a 16 kHz mono 16-bit file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <speex/speex_resampler.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "capture/audio_track_writer.h"

namespace {

using namespace recorder;

constexpr std::uint32_t frames = 960;
constexpr double inputRate = 48000;

std::filesystem::path trackFile(const char* name) { return std::filesystem::temp_directory_path() / name; }

// 20 ms of a stereo voice-like signal, the same bytes for every buffer.
const std::vector<float>& stereo() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(frames * 2);
        for (std::uint32_t f = 0; f < frames; ++f) {
            s[2 * f] = 0.4f * std::sin(f * 0.07f);
            s[2 * f + 1] = 0.3f * std::sin(f * 0.11f);
        }
        return s;
    }();
    return samples;
}

SampleBuffer buffer(std::int64_t index) {
    SampleBuffer b;
    b.frames = frames;
    b.presentationTime = MediaTime::make(index * frames, 48000);
    b.format = StreamFormat{inputRate, StreamFormat::linearPCM, StreamFormat::isFloat, 32};
    b.buffers.push_back({2, frames * 2 * sizeof(float), stereo().data()});
    return b;
}

void report(benchmark::State& state, std::int64_t buffers) {
    const double inputFrames = static_cast<double>(buffers) * frames;
    state.counters["frames_per_s"] = benchmark::Counter(inputFrames, benchmark::Counter::kIsRate);
    state.counters["x_real_time"] = benchmark::Counter(inputFrames / inputRate, benchmark::Counter::kIsRate);
}

// Arg 1: the header follows the sound on disk every second (what recording does); 0: written at the end only.
void TrackWriter(benchmark::State& state) {
    auto file = trackFile("recorder-bench-writer.wav");
    const auto updates =
        state.range(0) ? AudioTrackWriter::HeaderUpdates::periodic : AudioTrackWriter::HeaderUpdates::finalOnly;
    auto writer = std::make_unique<AudioTrackWriter>(file, updates);
    std::int64_t index = 0;
    for (auto _ : state) writer->append(buffer(index++));
    writer->finalize();
    if (writer->failure()) state.SkipWithError(writer->failure()->c_str());
    report(state, index);
    std::filesystem::remove(file);
}

// The same work with speexdsp: channel mean, resampling, 16-bit samples, one write per buffer.
void SpeexResampler(benchmark::State& state) {
    auto file = trackFile("recorder-bench-speex.raw");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, 48000, 16000, static_cast<int>(state.range(0)), &error);
    std::vector<float> mono(frames), resampled(frames);
    std::vector<std::int16_t> samples(frames);
    std::int64_t index = 0;
    for (auto _ : state) {
        const auto& s = stereo();
        for (std::uint32_t f = 0; f < frames; ++f) mono[f] = (s[2 * f] + s[2 * f + 1]) * 0.5f;
        spx_uint32_t in = frames, produced = static_cast<spx_uint32_t>(resampled.size());
        speex_resampler_process_float(resampler, 0, mono.data(), &in, resampled.data(), &produced);
        for (spx_uint32_t i = 0; i < produced; ++i)
            samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(resampled[i], -1.f, 1.f) * 32767));
        if (::write(fd, samples.data(), produced * sizeof(std::int16_t)) < 0) state.SkipWithError("write failed");
        ++index;
    }
    speex_resampler_destroy(resampler);
    ::close(fd);
    report(state, index);
    std::filesystem::remove(file);
}

// Two hours of buffers through one writer: the memory it holds must not grow with the track.
void TwoHourStream(benchmark::State& state) {
    auto file = trackFile("recorder-bench-two-hours.wav");
    const std::int64_t buffers = 2 * 3600 * 50;
    rusage before{}, after{};
    for (auto _ : state) {
        ::getrusage(RUSAGE_SELF, &before);
        AudioTrackWriter writer(file);
        for (std::int64_t i = 0; i < buffers; ++i) writer.append(buffer(i));
        writer.finalize();
        ::getrusage(RUSAGE_SELF, &after);
        state.counters["track_MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    }
    state.counters["max_rss_MB"] = static_cast<double>(after.ru_maxrss) / 1024;
    state.counters["rss_growth_kB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss);
    report(state, buffers);
    std::filesystem::remove(file);
}

}  // namespace

BENCHMARK(TrackWriter)->ArgName("header_refresh")->Arg(0)->Arg(1)->MinTime(2);
BENCHMARK(SpeexResampler)->Arg(SPEEX_RESAMPLER_QUALITY_VOIP)->Arg(SPEEX_RESAMPLER_QUALITY_DEFAULT)->MinTime(2);
BENCHMARK(TwoHourStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
