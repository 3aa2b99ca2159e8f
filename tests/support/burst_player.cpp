// Plays bursts of a tone (1 kHz unless --frequency says otherwise) into a sink at given instants of the monotonic clock and writes into FILE,
// one line each, the instant (ns) the sound server says each burst began to play.
//
//   burst_player --sink NAME --out FILE --length-ms 30 --mode open|short AT_NS...
//
// open: one stream kept open, silence between the bursts, as during a call;
// short: a new stream for each burst, started with the whole sound queued, as for a notification.
//
// When a sample plays comes from the server's own timing reports, not from libpulse's
// interpolation between them, which wanders by several milliseconds on PipeWire; each report
// is late by up to a graph cycle there, so the earliest start they imply is kept. A stream that
// runs dry plays its later samples late on PipeWire (PulseAudio skips ahead instead), so after an
// underflow the start is taken afresh; the open stream keeps enough queued that it seldom runs dry,
// and each short one starts only once its whole sound is queued.
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int rate = 48000;
constexpr int block = 480;  // 10 ms

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::int64_t realtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void sleepUntil(std::int64_t ns) {
    timespec when{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) != 0) {
    }
}

std::int64_t framesToNs(std::int64_t frames) { return frames * 1'000'000'000 / rate; }

pa_mainloop* loop = nullptr;
pa_context* context = nullptr;

// Runs the loop until done() holds; false if the server went away first.
template <typename Done>
bool iterateUntil(Done done) {
    while (!done()) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_mainloop_iterate(loop, 1, nullptr) < 0)
            return false;
    }
    return true;
}

bool connect() {
    loop = pa_mainloop_new();
    context = pa_context_new(pa_mainloop_get_api(loop), "burst_player");
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
    return iterateUntil([] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
}

class Player {
public:
    // queued: how many frames the server holds ahead; prebuffered: how many it waits for before playing.
    Player(const std::string& sink, std::int64_t queued, std::int64_t prebuffered) : sink_(sink) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
        stream_ = pa_stream_new(context, "burst", &spec, nullptr);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(queued * static_cast<std::int64_t>(sizeof(float)));
        attributes.prebuf = static_cast<std::uint32_t>(prebuffered * static_cast<std::int64_t>(sizeof(float)));
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        pa_stream_set_underflow_callback(
            stream_, [](pa_stream*, void* self) { static_cast<Player*>(self)->underflowed_ = true; }, this);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
        ready_ = pa_stream_connect_playback(stream_, sink.c_str(), &attributes, flags, nullptr, nullptr) == 0 &&
                 iterateUntil([this] {
                     auto state = pa_stream_get_state(stream_);
                     return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                 }) &&
                 pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    ~Player() {
        if (ready_) {
            bool drained = false;
            pa_operation_unref(pa_stream_drain(stream_, [](pa_stream*, int, void* done) { *static_cast<bool*>(done) = true; },
                                               &drained));
            iterateUntil([&] { return drained; });
        }
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    bool ready() const { return ready_; }

    void write(const std::vector<float>& samples) {
        const std::size_t bytes = samples.size() * sizeof(float);
        iterateUntil([&] { return pa_stream_writable_size(stream_) >= bytes; });
        pa_stream_write(stream_, samples.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
        written_ += static_cast<std::int64_t>(samples.size());
    }

    // When the stream's first frame plays, from fresh reports; nothing while it does not play yet.
    // PipeWire takes a few graph cycles' worth at once as a stream starts, before playing any: the
    // reports of that first read place the start too early, so they do not count.
    std::optional<std::int64_t> start() {
        if (underflowed_) {
            underflowed_ = false;
            if (!reports_.empty())
                std::fprintf(stderr, "burst_player: %s ran dry; its timing is taken afresh\n", sink_.c_str());
            reports_.clear();
            firstRead_.reset();
        }
        bool updated = false;
        pa_operation_unref(pa_stream_update_timing_info(
            stream_, [](pa_stream*, int, void* done) { *static_cast<bool*>(done) = true; }, &updated));
        iterateUntil([&] { return updated; });
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        // A stream that waits for its first data, or ran dry, plays nothing the report can place.
        if (timing && timing->playing && !timing->read_index_corrupt) {
            const std::int64_t reportedNs = std::int64_t{timing->timestamp.tv_sec} * 1'000'000'000 +
                                            std::int64_t{timing->timestamp.tv_usec} * 1000 - (realtimeNs() - monotonicNs());
            // The sample at the read index plays sink_usec after the report.
            const std::int64_t startNs = reportedNs + static_cast<std::int64_t>(timing->sink_usec) * 1000 -
                                         framesToNs(timing->read_index / static_cast<std::int64_t>(sizeof(float)));
            if (!firstRead_) firstRead_ = timing->read_index;
            if (timing->read_index > *firstRead_) reports_.push_back({reportedNs, startNs});
            // Recent reports only, so a server that lost time is followed.
            while (!reports_.empty() && reports_.front().reportedNs < reportedNs - reportWindowNs) reports_.pop_front();
        }
        if (reports_.empty()) return std::nullopt;
        return std::min_element(reports_.begin(), reports_.end(),
                                [](const Report& a, const Report& b) { return a.startNs < b.startNs; })
            ->startNs;
    }
    // When the next sample written will play; before the stream plays, about now.
    std::int64_t nextPlayNs() {
        const auto first = start();
        return first ? *first + framesToNs(written_) : monotonicNs();
    }

private:
    std::string sink_;
    bool underflowed_ = false;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    std::int64_t written_ = 0;  // frames
    struct Report {
        std::int64_t reportedNs = 0, startNs = 0;
    };
    static constexpr std::int64_t reportWindowNs = 1'000'000'000;
    std::deque<Report> reports_;              // each late by up to a graph cycle: the earliest counts
    std::optional<std::int64_t> firstRead_;  // what the server took as the stream started
};

double frequency = 1000;

float tone(std::int64_t n) { return 0.5f * static_cast<float>(std::sin(2 * M_PI * frequency * double(n) / rate)); }

}  // namespace

int main(int argc, char** argv) {
    std::string sink, mode = "open", out;
    std::int64_t length = 30 * rate / 1000;
    std::vector<std::int64_t> instants;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sink") == 0 && i + 1 < argc) sink = argv[++i];
        else if (std::strcmp(argv[i], "--frequency") == 0 && i + 1 < argc) frequency = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) out = argv[++i];
        else if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) mode = argv[++i];
        else if (std::strcmp(argv[i], "--length-ms") == 0 && i + 1 < argc) length = std::atoll(argv[++i]) * rate / 1000;
        else instants.push_back(std::atoll(argv[i]));
    }
    FILE* report = std::fopen(out.c_str(), "w");
    if (!report) return 2;
    std::setvbuf(report, nullptr, _IOLBF, 0);
    if (!connect()) {
        std::fprintf(stderr, "burst_player: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    std::vector<float> samples(block);

    if (mode == "short") {
        for (std::int64_t at : instants) {
            sleepUntil(at);
            const std::int64_t whole = (length + block - 1) / block * block;
            Player player(sink, whole, whole);
            if (!player.ready()) return 1;
            for (std::int64_t n = 0; n < length; n += block) {
                for (int i = 0; i < block; ++i) samples[i] = n + i < length ? tone(n + i) : 0.f;
                player.write(samples);
            }
            std::optional<std::int64_t> begins;
            for (int tries = 0; tries < 100 && !(begins = player.start()); ++tries) sleepUntil(monotonicNs() + 2'000'000);
            if (!begins) return 1;
            std::fprintf(report, "%lld\n", static_cast<long long>(*begins));
        }
        return 0;
    }

    // Far more queued than a busy machine holds the player up.
    Player player(sink, 30 * block, block);
    if (!player.ready()) return 1;
    std::size_t next = 0;
    std::int64_t played = -1;  // samples of the current burst already written; -1: none playing
    const std::int64_t last = instants.empty() ? 0 : instants.back() + 500'000'000;
    for (;;) {
        const std::int64_t playNs = player.nextPlayNs();
        if (playNs > last) break;
        for (int i = 0; i < block; ++i) {
            const std::int64_t sampleNs = playNs + framesToNs(i);
            if (played < 0 && next < instants.size() && sampleNs >= instants[next]) {
                std::fprintf(report, "%lld\n", static_cast<long long>(sampleNs));
                ++next;
                played = 0;
            }
            samples[i] = played >= 0 ? tone(played) : 0.f;
            if (played >= 0 && ++played >= length) played = -1;
        }
        player.write(samples);
    }
    return 0;
}
