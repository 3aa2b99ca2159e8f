#include "capture/sound/pulse_sound.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "capture/applications/proc_processes.h"
#include "capture/sound/audio_mixer.h"
#include "capture/sound/stream_anchor.h"
#include "model/errors.h"

namespace recorder {
namespace {

constexpr std::uint32_t rate = 48000;
// How long a stream's samples wait for the server's first timing of it.
constexpr std::int64_t timingPatienceNs = 1'000'000'000;
// Fresh timing is asked for this often while a stream delivers, so the time a held-up server
// loses is known soon (libpulse's own updates come every 1.5 s).
constexpr std::int64_t timingPeriodNs = 100'000'000;
// How often the mixed sound is handed out, silence included while every input is quiet.
constexpr pa_usec_t flushPeriod = 50'000;
// A turn this late means the thread was held up; the next one comes as soon as the data is read.
constexpr std::int64_t heldUpNs = 20'000'000;
constexpr pa_usec_t catchUpPeriod = 2'000;
// An input of the application whose samples stop (a stream draining, say) holds the others back
// no longer than this, so the client's level falls soon after its sound ends; monitor samples
// come as the sink renders them, ahead of when they are heard, so they are seldom this late.
constexpr double clientQuietSeconds = 0.1;
// The microphone is one input of a mixer of its own, which gives it the same clock handling.
constexpr std::uint32_t microphoneInput = 0;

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

std::int64_t bytesToNs(std::int64_t bytes) {
    return bytes / static_cast<std::int64_t>(sizeof(float)) * 1'000'000'000 / rate;
}

// When the next frame to read from a record stream was captured (for a monitor: when the sink
// plays it), on the monotonic clock: the stream's start, placed by the server's timing reports,
// plus the frames read since. A report a little old serves as well as a fresh one, as long as the server
// lost no time since. Nothing until the server has reported timing from after the stream's first frame.
// On PipeWire a sink input's monitor runs one graph cycle ahead of the sink's (a few milliseconds
// at the latency asked for here); that is left as it is.
std::optional<std::int64_t> captureTimeNs(pa_stream* stream, StreamAnchor& anchor) {
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (!timing || timing->write_index_corrupt || timing->read_index_corrupt || timing->write_index <= 0)
        return std::nullopt;
    const std::int64_t reportedNs = std::int64_t{timing->timestamp.tv_sec} * 1'000'000'000 +
                                    std::int64_t{timing->timestamp.tv_usec} * 1000 - (realtimeNs() - monotonicNs());
    // The last queued frame was captured source_usec before the report, and a monitor's frame is
    // heard sink_usec after it was rendered.
    const std::int64_t lastQueuedNs = reportedNs - static_cast<std::int64_t>(timing->source_usec) * 1000 +
                                      static_cast<std::int64_t>(timing->sink_usec) * 1000;
    return anchor.add(reportedNs, lastQueuedNs - bytesToNs(timing->write_index)) + bytesToNs(timing->read_index);
}

class PulseStream final : public SoundStream {
public:
    PulseStream(StreamConfiguration configuration, StreamHandlers handlers, PulseSound::Sides sides)
        : configuration_(std::move(configuration)),
          handlers_(std::move(handlers)),
          sides_(sides),
          client_(rate, clientQuietSeconds),
          closer_(rate) {}
    ~PulseStream() override { shutdown(); }

    void start() override { connect(); }
    void stop() override { shutdown(); }

private:
    struct Input {
        PulseStream* owner = nullptr;
        std::uint32_t index = 0;
        pa_stream* stream = nullptr;
        bool dead = false;
    };

    void connect();
    void shutdown();
    [[noreturn]] void fail(const std::string& what);
    void waitUntilReady(pa_stream* stream);
    void interrupt(const std::string& description);

    // Everything below runs on the Pulse thread, its lock held.
    void examine(std::uint32_t sinkInput);
    void follow(const pa_sink_input_info& info);
    void read(pa_stream* stream, std::optional<std::uint32_t> input, void* callbackData);
    void emit(AudioMixer& mixer, SampleKind kind, std::int64_t nowNs);
    void scheduleFlush(pa_usec_t after);

    static void onContextState(pa_context* context, void* self);
    static void onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* self);
    static void onMicrophoneState(pa_stream* stream, void* self);
    static void onMicrophoneRead(pa_stream* stream, std::size_t, void* self);
    static void onInputState(pa_stream* stream, void* input);
    static void onInputRead(pa_stream* stream, std::size_t, void* input);
    static void onMicrophoneTiming(pa_stream* stream, int success, void* self);
    static void onInputTiming(pa_stream* stream, int success, void* input);
    static void onFlush(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    const StreamConfiguration configuration_;
    const StreamHandlers handlers_;
    const PulseSound::Sides sides_;
    AudioMixer client_;  // by sink input
    AudioMixer closer_;

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* microphone_ = nullptr;
    pa_time_event* flushTimer_ = nullptr;
    std::map<std::uint32_t, std::unique_ptr<Input>> inputs_;  // by sink input
    std::vector<float> silence_;
    struct Timing {
        StreamAnchor anchor;
        std::optional<std::int64_t> waitingSince;  // the stream's data waits for its first timing
        std::int64_t askedAt = 0;                  // when fresh timing was last asked for
    };
    std::map<pa_stream*, Timing> timings_;
    bool stopping_ = false;
    bool interrupted_ = false;
};

pa_sample_spec sampleSpec() { return {PA_SAMPLE_FLOAT32LE, rate, 1}; }

pa_buffer_attr recordAttributes() {
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.fragsize = rate / 50 * sizeof(float);  // 20 ms
    return attributes;
}

constexpr auto recordFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);

void PulseStream::fail(const std::string& what) {
    std::string description = context_ ? pa_strerror(pa_context_errno(context_)) : what;
    pa_threaded_mainloop_unlock(mainloop_);
    shutdown();
    throw PlatformError(what + " · " + description);
}

void PulseStream::waitUntilReady(pa_stream* stream) {
    for (;;) {
        auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) return;
        if (!PA_STREAM_IS_GOOD(state)) fail("Flux du serveur de son refusé");
        pa_threaded_mainloop_wait(mainloop_);
    }
}

void PulseStream::connect() {
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) throw PlatformError("Serveur de son indisponible");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Recorder Vantilmore");
    pa_context_set_state_callback(context_, onContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(mainloop_) < 0) {
        std::string description = pa_strerror(pa_context_errno(context_));
        shutdown();
        throw PlatformError("Serveur de son injoignable · " + description);
    }

    pa_threaded_mainloop_lock(mainloop_);
    for (;;) {
        auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) fail("Serveur de son injoignable");
        pa_threaded_mainloop_wait(mainloop_);
    }

    // The closer: the chosen source, or the server's default one.
    auto spec = sampleSpec();
    auto attributes = recordAttributes();
    microphone_ = pa_stream_new(context_, "Closer", &spec, nullptr);
    pa_stream_set_state_callback(microphone_, onMicrophoneState, this);
    pa_stream_set_read_callback(microphone_, onMicrophoneRead, this);
    const char* device = configuration_.microphone.empty() ? nullptr : configuration_.microphone.c_str();
    // A chosen microphone that goes away ends the capture rather than silently becoming another one.
    auto flags = device ? static_cast<pa_stream_flags_t>(recordFlags | PA_STREAM_DONT_MOVE) : recordFlags;
    closer_.open(microphoneInput, monotonicNs());
    if (pa_stream_connect_record(microphone_, device, &attributes, flags) < 0) fail("Microphone indisponible");
    waitUntilReady(microphone_);

    // The client: the application's sink inputs, now and as they come.
    if (sides_ == PulseSound::Sides::clientAndCloser) {
        pa_context_set_subscribe_callback(context_, onSubscription, this);
        pa_operation_unref(pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        pa_operation_unref(pa_context_get_sink_input_info_list(context_, onSinkInput, this));
    }
    scheduleFlush(flushPeriod);
    pa_threaded_mainloop_unlock(mainloop_);
}

void PulseStream::shutdown() {
    if (!mainloop_) return;
    pa_threaded_mainloop_lock(mainloop_);
    stopping_ = true;
    if (flushTimer_) {
        pa_threaded_mainloop_get_api(mainloop_)->time_free(flushTimer_);
        flushTimer_ = nullptr;
    }
    auto release = [this](pa_stream*& stream) {
        if (!stream) return;
        timings_.erase(stream);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    };
    release(microphone_);
    for (auto& [index, input] : inputs_) release(input->stream);
    inputs_.clear();
    if (auto rest = closer_.flush())
        handlers_.output(SampleKind::microphone,
                         monoFloatBuffer(rate, rest->timeNs, rest->samples.data(), rest->samples.size()));
    if (auto rest = client_.flush())
        handlers_.output(SampleKind::audio,
                         monoFloatBuffer(rate, rest->timeNs, rest->samples.data(), rest->samples.size()));
    if (context_) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
}

void PulseStream::interrupt(const std::string& description) {
    if (stopping_ || interrupted_) return;
    interrupted_ = true;
    if (handlers_.stopped) handlers_.stopped(StreamPart::soundServer, description);
}

void PulseStream::onContextState(pa_context* context, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
        stream->interrupt(pa_strerror(pa_context_errno(context)));
    pa_threaded_mainloop_signal(stream->mainloop_, 0);
}

void PulseStream::onMicrophoneState(pa_stream* microphone, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    auto state = pa_stream_get_state(microphone);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        stream->closer_.close(microphoneInput);
        stream->interrupt(pa_strerror(pa_context_errno(stream->context_)));
    }
    pa_threaded_mainloop_signal(stream->mainloop_, 0);
}

void PulseStream::onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT || stream->stopping_) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // The input's monitor stream ends with it; it is released when its id comes back or at the stop.
        if (auto it = stream->inputs_.find(index); it != stream->inputs_.end()) it->second->dead = true;
        stream->client_.close(index);
        return;
    }
    stream->examine(index);
}

void PulseStream::examine(std::uint32_t sinkInput) {
    auto it = inputs_.find(sinkInput);
    if (it != inputs_.end() && !it->second->dead) return;
    pa_operation_unref(pa_context_get_sink_input_info(context_, sinkInput, onSinkInput, this));
}

void PulseStream::onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    if (eol != 0 || !info || stream->stopping_) return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid) return;
    char* end = nullptr;
    long process = std::strtol(pid, &end, 10);
    if (end == pid || *end != '\0' || process <= 0) return;
    const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    if (!playsForApplication({static_cast<std::int32_t>(process), binary ? binary : ""},
                             stream->configuration_.processID))
        return;
    stream->follow(*info);
}

// Records what one sink input plays, alone, from the monitor of the sink it plays to.
void PulseStream::follow(const pa_sink_input_info& info) {
    if (auto it = inputs_.find(info.index); it != inputs_.end()) {
        if (!it->second->dead) return;
        pa_stream* old = it->second->stream;
        timings_.erase(old);
        pa_stream_set_read_callback(old, nullptr, nullptr);
        pa_stream_set_state_callback(old, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(old))) pa_stream_disconnect(old);
        pa_stream_unref(old);
        inputs_.erase(it);
    }
    struct Request {
        PulseStream* self;
        std::uint32_t sinkInput;
    };
    auto* request = new Request{this, info.index};
    pa_operation_unref(pa_context_get_sink_info_by_index(
        context_, info.sink,
        [](pa_context*, const pa_sink_info* sink, int eol, void* data) {
            auto* request = static_cast<Request*>(data);
            if (eol != 0 || !sink) {
                if (eol != 0) delete request;
                return;
            }
            auto* self = request->self;
            if (self->stopping_ || !sink->monitor_source_name || self->inputs_.count(request->sinkInput)) return;
            auto spec = sampleSpec();
            auto attributes = recordAttributes();
            auto input = std::make_unique<Input>();
            input->owner = self;
            input->index = request->sinkInput;
            input->stream = pa_stream_new(self->context_, "Client", &spec, nullptr);
            if (!input->stream) return;
            pa_stream_set_monitor_stream(input->stream, request->sinkInput);
            pa_stream_set_state_callback(input->stream, onInputState, input.get());
            pa_stream_set_read_callback(input->stream, onInputRead, input.get());
            // What the input plays from now on may come before the others' latest samples: they wait for it.
            self->client_.open(request->sinkInput, monotonicNs());
            // Not moved: PipeWire would carry a monitor stream whose input ended over to the default
            // microphone, and the closer's voice would be recorded as the client's.
            const auto flags = static_cast<pa_stream_flags_t>(recordFlags | PA_STREAM_DONT_MOVE);
            if (pa_stream_connect_record(input->stream, sink->monitor_source_name, &attributes, flags) < 0) {
                self->client_.close(request->sinkInput);
                pa_stream_unref(input->stream);
                return;
            }
            self->inputs_[request->sinkInput] = std::move(input);
        },
        request));
}

void PulseStream::onInputState(pa_stream* stream, void* data) {
    auto* input = static_cast<Input*>(data);
    auto state = pa_stream_get_state(stream);
    // An input that stops playing or moves to another sink ends its monitor stream: not an interruption.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        input->dead = true;
        input->owner->client_.close(input->index);
    }
}

void PulseStream::onMicrophoneRead(pa_stream* microphone, std::size_t, void* self) {
    static_cast<PulseStream*>(self)->read(microphone, std::nullopt, self);
}

void PulseStream::onInputRead(pa_stream* stream, std::size_t, void* data) {
    auto* input = static_cast<Input*>(data);
    input->owner->read(stream, input->index, data);
}

void PulseStream::onMicrophoneTiming(pa_stream* microphone, int success, void* self) {
    if (success) onMicrophoneRead(microphone, 0, self);
}

void PulseStream::onInputTiming(pa_stream* stream, int success, void* input) {
    if (success) onInputRead(stream, 0, input);
}

// Each buffer is timed by the server's clock as it is read; the mixer anchors the stream on its
// first buffer and counts from there, the later times measuring drift and the time the server lost.
void PulseStream::read(pa_stream* stream, std::optional<std::uint32_t> input, void* callbackData) {
    AudioMixer& mixer = input ? client_ : closer_;
    const std::uint32_t key = input.value_or(microphoneInput);
    while (pa_stream_readable_size(stream) > 0) {
        auto& timing = timings_[stream];
        auto time = captureTimeNs(stream, timing.anchor);
        if (!time) {
            // The samples wait in the server until the stream's timing is known, for a while: a
            // server that never tells would otherwise cost the whole track.
            if (!timing.waitingSince) timing.waitingSince = monotonicNs();
            if (monotonicNs() - *timing.waitingSince < timingPatienceNs) {
                pa_operation_unref(
                    pa_stream_update_timing_info(stream, input ? onInputTiming : onMicrophoneTiming, callbackData));
                return;
            }
            time = monotonicNs() - bytesToNs(static_cast<std::int64_t>(pa_stream_readable_size(stream)));
        }
        timing.waitingSince.reset();
        if (monotonicNs() - timing.askedAt > timingPeriodNs) {
            timing.askedAt = monotonicNs();
            pa_operation_unref(pa_stream_update_timing_info(stream, nullptr, nullptr));
        }
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (!stopping_) {
            const std::size_t count = bytes / sizeof(float);
            if (data) {
                mixer.add(key, *time, static_cast<const float*>(data), count);
            } else {
                // A hole keeps its length, so what follows stays in place.
                silence_.assign(count, 0.f);
                mixer.add(key, *time, silence_.data(), count);
            }
        }
        pa_stream_drop(stream);
    }
}

void PulseStream::emit(AudioMixer& mixer, SampleKind kind, std::int64_t nowNs) {
    if (auto chunk = mixer.take(nowNs))
        handlers_.output(kind, monoFloatBuffer(rate, chunk->timeNs, chunk->samples.data(), chunk->samples.size()));
}

void PulseStream::scheduleFlush(pa_usec_t after) {
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), after);
    auto* api = pa_threaded_mainloop_get_api(mainloop_);
    if (flushTimer_) api->time_restart(flushTimer_, &when);
    else flushTimer_ = api->time_new(api, &when, onFlush, this);
}

// Hands out the mix even while every input is quiet, so its last sounds are not held back.
// The mix is handed out here only. The loop runs its timers before the streams' pending data,
// so after this thread was held up (a busy machine) the samples of that moment are still
// unread: the time it was held up does not count, and the next turn comes once they are read.
void PulseStream::onFlush(pa_mainloop_api*, pa_time_event*, const timeval* due, void* self) {
    auto* stream = static_cast<PulseStream*>(self);
    if (stream->stopping_) return;
    timeval now{};
    pa_gettimeofday(&now);
    const auto lateNs = static_cast<std::int64_t>(pa_timeval_diff(&now, due)) * 1000;
    const bool heldUp = pa_timeval_cmp(&now, due) > 0 && lateNs > heldUpNs;
    const std::int64_t nowNs = monotonicNs() - (heldUp ? lateNs : 0);
    stream->emit(stream->client_, SampleKind::audio, nowNs);
    stream->emit(stream->closer_, SampleKind::microphone, nowNs);
    stream->scheduleFlush(heldUp ? catchUpPeriod : flushPeriod);
}

}  // namespace

std::unique_ptr<SoundStream> PulseSound::open(const StreamConfiguration& configuration, StreamHandlers handlers) {
    return std::make_unique<PulseStream>(configuration, std::move(handlers), sides_);
}

bool pulseServerIsPipeWire() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Recorder Vantilmore");
    std::optional<bool> pipeWire;
    pa_operation* operation = nullptr;
    // Asked once at start-up: a server that does not answer soon is taken for PulseAudio.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (!pipeWire && std::chrono::steady_clock::now() < deadline) {
            auto state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (state == PA_CONTEXT_READY && !operation)
                operation = pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* answer) {
                        // "PulseAudio (on PipeWire 0.3.65)"
                        *static_cast<std::optional<bool>*>(answer) =
                            info && info->server_name && std::strstr(info->server_name, "PipeWire");
                    },
                    &pipeWire);
            // Wait at most 50 ms at a time so the deadline is honoured.
            if (pa_mainloop_prepare(loop, 50000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
        }
    }
    if (operation) {
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return pipeWire.value_or(false);
}

}  // namespace recorder
