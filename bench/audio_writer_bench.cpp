// The track writer against libspeexdsp doing the same work: 48 kHz stereo float
// buffers of 960 frames down to a 16 kHz mono 16-bit file. Then the client's whole
// road: two inputs whose clocks drift apart, placed and mixed, into the writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <speex/speex_resampler.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "capture/sound/audio_mixer.h"
#include "capture/sound/audio_track_writer.h"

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

// Two inputs of the calling application, 10 ms buffers as the sound server gives them, one
// clock 100 ppm fast and the other 100 ppm slow against the monotonic clock, so the mixer keeps
// adding and leaving out frames; what it hands out goes to the writer as the session does.
class MixedInputs {
public:
    static constexpr std::size_t block = 480;

    MixedInputs() {
        for (std::size_t i = 0; i < block; ++i) {
            inputs_[0].samples.push_back(0.3f * std::sin(static_cast<float>(i) * 0.07f));
            inputs_[1].samples.push_back(0.2f * std::sin(static_cast<float>(i) * 0.13f));
        }
        inputs_[0].speed = 1 + 1e-4;
        inputs_[1].speed = 1 - 1e-4;
    }

    // 10 ms more: the buffers each input's clock has made by then; the mixed sound ready, if any.
    std::optional<SampleBuffer> next() {
        realFrames_ += block;
        for (std::uint32_t k = 0; k < 2; ++k) {
            auto& input = inputs_[k];
            input.owed += static_cast<double>(block) * input.speed;
            for (; input.owed >= block; input.owed -= block, input.counted += block) {
                // The server times each buffer by the monotonic clock.
                const double seconds = static_cast<double>(input.counted) / (inputRate * input.speed);
                mixer_.add(k + 1, nanoseconds(seconds), input.samples.data(), block);
            }
        }
        auto chunk = mixer_.take(nanoseconds(static_cast<double>(realFrames_) / inputRate));
        if (!chunk) return std::nullopt;
        auto samples = std::make_shared<std::vector<float>>(std::move(chunk->samples));
        SampleBuffer buffer;
        buffer.frames = static_cast<std::int64_t>(samples->size());
        buffer.presentationTime = MediaTime::make(chunk->timeNs, 1'000'000'000);
        buffer.format = StreamFormat{inputRate, StreamFormat::linearPCM, StreamFormat::isFloat, 32};
        buffer.buffers.push_back({1, static_cast<std::uint32_t>(samples->size() * sizeof(float)), samples->data()});
        buffer.storage = std::move(samples);
        return buffer;
    }

    std::int64_t frames() const { return realFrames_; }
    std::int64_t adjustments() const { return mixer_.adjustments(); }

private:
    struct Input {
        std::vector<float> samples;
        double speed = 1;  // its samples per monotonic one
        double owed = 0;
        std::int64_t counted = 0;
    };
    static std::int64_t nanoseconds(double seconds) { return std::llround((1000 + seconds) * 1e9); }

    AudioMixer mixer_{inputRate, 0.1};
    Input inputs_[2];
    std::int64_t realFrames_ = 0;
};

void reportMixed(benchmark::State& state, const MixedInputs& inputs) {
    const double frames = static_cast<double>(inputs.frames());
    state.counters["x_real_time"] = benchmark::Counter(frames / inputRate, benchmark::Counter::kIsRate);
    state.counters["adjustments"] = static_cast<double>(inputs.adjustments());
}

void MixedTrack(benchmark::State& state) {
    auto file = trackFile("recorder-bench-mixed.wav");
    auto writer = std::make_unique<AudioTrackWriter>(file);
    MixedInputs inputs;
    for (auto _ : state)
        if (auto buffer = inputs.next()) writer->append(*buffer);
    writer->finalize();
    if (writer->failure()) state.SkipWithError(writer->failure()->c_str());
    reportMixed(state, inputs);
    std::filesystem::remove(file);
}

// Two hours of both inputs through the mixer and the writer: the memory must not grow.
void TwoHourMixedStream(benchmark::State& state) {
    auto file = trackFile("recorder-bench-two-hours-mixed.wav");
    const std::int64_t buffers = 2 * 3600 * 100;
    rusage before{}, after{};
    std::optional<MixedInputs> last;
    for (auto _ : state) {
        ::getrusage(RUSAGE_SELF, &before);
        AudioTrackWriter writer(file);
        MixedInputs inputs;
        for (std::int64_t i = 0; i < buffers; ++i)
            if (auto buffer = inputs.next()) writer.append(*buffer);
        writer.finalize();
        ::getrusage(RUSAGE_SELF, &after);
        state.counters["track_MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
        if (writer.failure()) state.SkipWithError(writer.failure()->c_str());
        last.emplace(std::move(inputs));
    }
    state.counters["max_rss_MB"] = static_cast<double>(after.ru_maxrss) / 1024;
    state.counters["rss_growth_kB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss);
    if (last) reportMixed(state, *last);
    std::filesystem::remove(file);
}

}  // namespace

BENCHMARK(TrackWriter)->ArgName("header_refresh")->Arg(0)->Arg(1)->MinTime(2);
BENCHMARK(SpeexResampler)->Arg(SPEEX_RESAMPLER_QUALITY_VOIP)->Arg(SPEEX_RESAMPLER_QUALITY_DEFAULT)->MinTime(2);
BENCHMARK(TwoHourStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MixedTrack)->MinTime(2);
BENCHMARK(TwoHourMixedStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
