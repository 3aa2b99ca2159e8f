#include "capture/sound/pipewire_sound.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/applications/proc_processes.h"
#include "capture/sound/audio_mixer.h"
#include "capture/sound/pulse_sound.h"
#include "model/errors.h"

namespace recorder {
// Named, so that its helpers stand apart from the Pulse adapter's in a unity build.
namespace pipewire_capture {
namespace {

constexpr std::uint32_t rate = 48000;
// How often the mixed sound is handed out, silence included while every input is quiet.
constexpr std::int64_t flushPeriodNs = 50'000'000;
// A turn this late means the thread was held up; the next one comes as soon as the data is read.
constexpr std::int64_t heldUpNs = 20'000'000;
constexpr std::int64_t catchUpNs = 2'000'000;
// An input of the application whose samples stop holds the others back no longer than this, so
// the client's level falls soon after its sound ends.
constexpr double clientQuietSeconds = 0.1;

std::int64_t monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A whole positive number among a PipeWire object's properties.
std::optional<long long> numberIn(const spa_dict* properties, const char* key) {
    const char* text = properties ? spa_dict_lookup(properties, key) : nullptr;
    if (!text) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0) return std::nullopt;
    return value;
}

class PipeWireStream final : public SoundStream {
public:
    PipeWireStream(StreamConfiguration configuration, StreamHandlers handlers, SoundCapture& microphones)
        : configuration_(std::move(configuration)), handlers_(std::move(handlers)), client_(rate, clientQuietSeconds) {
        // The microphone's stream reports through this one, so the server going away is told once.
        microphone_ = microphones.open(configuration_, {handlers_.output, [this](StreamPart part, std::string why) {
                                                             report(part, std::move(why));
                                                         }});
    }
    ~PipeWireStream() override { stop(); }

    void start() override {
        microphone_->start();
        try {
            connect();
        } catch (...) {
            microphone_->stop();
            throw;
        }
    }
    void stop() override {
        shutdown();
        microphone_->stop();
    }

private:
    // One output stream of the application, and the capture stream linked to it.
    struct Node {
        PipeWireStream* owner = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook proxyListener{};
        bool examined = false;
        std::uint32_t input = 0;  // the node's serial: ids are reused, serials never
        pw_stream* capture = nullptr;
        spa_hook captureListener{};
        bool ended = false;
    };
    // Samples as the graph delivered them, waiting for the loop's thread.
    struct Delivery {
        std::uint32_t input = 0;
        std::int64_t timeNs = 0;
        std::vector<float> samples;
    };

    void connect();
    void shutdown();
    void report(StreamPart part, std::string description);

    // Everything below runs on the PipeWire thread, its lock held, but process().
    void examine(Node& node, const spa_dict* properties);
    void follow(Node& node);
    void end(Node& node);
    void release(Node& node);
    void drain();
    void scheduleFlush(std::int64_t atNs);

    static void onGlobal(void* self, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                         const spa_dict* properties);
    static void onGlobalRemove(void* self, std::uint32_t id);
    static void onNodeInfo(void* node, const pw_node_info* info);
    static void onCaptureState(void* node, pw_stream_state, pw_stream_state state, const char*);
    static void onProcess(void* node);  // on the graph's thread
    static void onCoreDone(void* self, std::uint32_t id, int seq);
    static void onCoreError(void* self, std::uint32_t id, int seq, int res, const char* message);
    static void onFlush(void* self, std::uint64_t);

    const StreamConfiguration configuration_;
    const StreamHandlers handlers_;
    std::unique_ptr<SoundStream> microphone_;
    AudioMixer client_;  // by node serial

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    spa_source* flushTimer_ = nullptr;
    std::int64_t flushDueNs_ = 0;
    int syncSeq_ = -1;
    bool answered_ = false;
    bool connected_ = false;
    std::optional<std::string> failure_;  // why the server refused, while connecting
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;  // by id
    std::set<std::uint32_t> followed_;                       // the inputs whose streams deliver
    bool stopping_ = false;
    std::atomic<bool> reported_ = false;

    std::mutex deliveriesMutex_;
    std::vector<Delivery> deliveries_;
};

void PipeWireStream::report(StreamPart part, std::string description) {
    if (reported_.exchange(true)) return;
    if (handlers_.stopped) handlers_.stopped(part, std::move(description));
}

void PipeWireStream::connect() {
    initialise();
    loop_ = pw_thread_loop_new("recorder-sound", nullptr);
    if (!loop_) throw PlatformError("Serveur de son indisponible");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_APP_NAME, "Recorder Vantilmore", nullptr), 0);
    if (!context_ || pw_thread_loop_start(loop_) < 0) {
        shutdown();
        throw PlatformError("Serveur de son indisponible");
    }

    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        const std::string description = std::strerror(errno);
        pw_thread_loop_unlock(loop_);
        shutdown();
        throw PlatformError("Serveur de son injoignable · " + description);
    }
    static const pw_core_events core = [] {
        pw_core_events events{};
        events.version = PW_VERSION_CORE_EVENTS;
        events.done = onCoreDone;
        events.error = onCoreError;
        return events;
    }();
    pw_core_add_listener(core_, &coreListener_, &core, this);

    // The client: the application's output streams, now and as they come.
    static const pw_registry_events registry = [] {
        pw_registry_events events{};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = onGlobal;
        events.global_remove = onGlobalRemove;
        return events;
    }();
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registryListener_, &registry, this);
    // Two rounds: the server's first answer lists the streams that play now, its second their
    // details, so those of the application are followed once start() returns.
    for (int round = 0; round < 2 && !failure_; ++round) {
        answered_ = false;
        syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        while (!answered_ && !failure_) pw_thread_loop_wait(loop_);
    }
    connected_ = true;
    if (failure_) {
        const std::string description = *failure_;
        pw_thread_loop_unlock(loop_);
        shutdown();
        throw PlatformError("Serveur de son injoignable · " + description);
    }
    flushTimer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), onFlush, this);
    scheduleFlush(monotonicNs() + flushPeriodNs);
    pw_thread_loop_unlock(loop_);
}

void PipeWireStream::shutdown() {
    if (!loop_) return;
    pw_thread_loop_lock(loop_);
    stopping_ = true;
    if (flushTimer_) {
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), flushTimer_);
        flushTimer_ = nullptr;
    }
    for (auto& [id, node] : nodes_) release(*node);
    nodes_.clear();
    drain();
    if (auto rest = client_.flush())
        handlers_.output(SampleKind::audio,
                         monoFloatBuffer(rate, rest->timeNs, rest->samples.data(), rest->samples.size()));
    if (registry_) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    if (core_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_) {
        pw_context_destroy(context_);
        context_ = nullptr;
    }
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
}

void PipeWireStream::onCoreDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (id != PW_ID_CORE || seq != self->syncSeq_) return;
    self->answered_ = true;
    pw_thread_loop_signal(self->loop_, false);
}

// Before the first answer, the server refused us; later, a broken connection is the server going
// away, and other errors on the core answer one request (on an object that had just gone away).
void PipeWireStream::onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (id != PW_ID_CORE) return;
    const std::string description = message && *message ? message : spa_strerror(res);
    if (!self->connected_) {
        self->failure_ = description;
        pw_thread_loop_signal(self->loop_, false);
        return;
    }
    if (res == -EPIPE && !self->stopping_) self->report(StreamPart::soundServer, description);
}

void PipeWireStream::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                              const spa_dict* properties) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (self->stopping_ || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !properties) return;
    const char* mediaClass = spa_dict_lookup(properties, PW_KEY_MEDIA_CLASS);
    if (!mediaClass || std::strcmp(mediaClass, "Stream/Output/Audio") != 0) return;
    // The client's process is among the node's own properties, not the registry's summary of it.
    auto node = std::make_unique<Node>();
    node->owner = self;
    node->id = id;
    node->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!node->proxy) return;
    static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = onNodeInfo;
        return e;
    }();
    pw_proxy_add_object_listener(node->proxy, &node->proxyListener, &events, node.get());
    self->nodes_[id] = std::move(node);
}

void PipeWireStream::onNodeInfo(void* data, const pw_node_info* info) {
    auto* node = static_cast<Node*>(data);
    if (node->examined || node->owner->stopping_ || !info || !info->props) return;
    node->examined = true;
    node->owner->examine(*node, info->props);
}

void PipeWireStream::examine(Node& node, const spa_dict* properties) {
    const auto pid = numberIn(properties, PW_KEY_APP_PROCESS_ID);
    const auto serial = numberIn(properties, PW_KEY_OBJECT_SERIAL);
    if (!pid || !serial) return;
    const char* binary = spa_dict_lookup(properties, PW_KEY_APP_PROCESS_BINARY);
    if (!playsForApplication({static_cast<std::int32_t>(*pid), binary ? binary : ""}, configuration_.processID))
        return;
    node.input = static_cast<std::uint32_t>(*serial);
    follow(node);
}

// Records what one output stream plays, alone: a capture stream linked to its ports. The link is
// one more from the stream; where it plays is left as the user set it.
void PipeWireStream::follow(Node& node) {
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onCaptureState;
        e.process = onProcess;
        return e;
    }();
    const std::string target = std::to_string(node.input);
    pw_properties* properties = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_NODE_NAME, "Recorder Vantilmore", PW_KEY_TARGET_OBJECT,
                                                  target.c_str(), PW_KEY_NODE_LATENCY, "960/48000", nullptr);
    node.capture = pw_stream_new(core_, "Client", properties);
    if (!node.capture) return;
    pw_stream_add_listener(node.capture, &node.captureListener, &events, &node);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = rate;
    format.channels = 1;
    format.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};

    // What it plays from now on may come before the others' latest samples: they wait for it.
    client_.open(node.input, monotonicNs());
    // Not carried over to another node when this one ends: that would be the default microphone.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT);
    if (pw_stream_connect(node.capture, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        client_.close(node.input);
        spa_hook_remove(&node.captureListener);
        pw_stream_destroy(node.capture);
        node.capture = nullptr;
        return;
    }
    followed_.insert(node.input);
}

void PipeWireStream::onCaptureState(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* node = static_cast<Node*>(data);
    // Taken away by the server: the stream delivers no more, and its input holds nothing back. An
    // error is not the end: WirePlumber says it has no node for a stream whose target it has not
    // seen yet, and links it a moment later.
    if (state == PW_STREAM_STATE_UNCONNECTED) node->owner->end(*node);
}

void PipeWireStream::end(Node& node) {
    if (node.ended || !node.capture) return;
    node.ended = true;
    drain();
    followed_.erase(node.input);
    client_.close(node.input);
}

void PipeWireStream::release(Node& node) {
    if (node.capture) {
        end(node);
        spa_hook_remove(&node.captureListener);
        pw_stream_destroy(node.capture);
        node.capture = nullptr;
    }
    if (node.proxy) {
        spa_hook_remove(&node.proxyListener);
        pw_proxy_destroy(node.proxy);
        node.proxy = nullptr;
    }
}

void PipeWireStream::onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<PipeWireStream*>(data);
    auto it = self->nodes_.find(id);
    if (it == self->nodes_.end()) return;
    self->release(*it->second);
    self->nodes_.erase(it);
}

// Each buffer is one graph cycle's samples, timed by the cycle's own clock reading: its start, when
// the sink takes what the application gave in that cycle (no delay lies between the application's
// stream and this one). Taken on the graph's thread, so a busy loop thread cannot misdate them.
void PipeWireStream::onProcess(void* data) {
    auto* node = static_cast<Node*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(node->capture);
    if (!buffer) return;
    pw_time time{};
    pw_stream_get_time_n(node->capture, &time, sizeof time);
    const spa_data& block = buffer->buffer->datas[0];
    if (block.chunk && block.chunk->size >= sizeof(float) && time.rate.denom > 0) {
        const std::size_t count = block.chunk->size / sizeof(float);
        Delivery delivery;
        delivery.input = node->input;
        delivery.timeNs = time.now;
        if (block.data && !(block.chunk->flags & SPA_CHUNK_FLAG_EMPTY)) {
            const auto* samples = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(block.data) +
                                                                 block.chunk->offset % block.maxsize);
            delivery.samples.assign(samples, samples + count);
        } else {
            // A hole keeps its length, so what follows stays in place.
            delivery.samples.assign(count, 0.f);
        }
        std::lock_guard lock(node->owner->deliveriesMutex_);
        node->owner->deliveries_.push_back(std::move(delivery));
    }
    pw_stream_queue_buffer(node->capture, buffer);
}

// What the graph delivered goes to the mixer; what an ended stream delivered after its end would
// open its input again.
void PipeWireStream::drain() {
    std::vector<Delivery> ready;
    {
        std::lock_guard lock(deliveriesMutex_);
        ready.swap(deliveries_);
    }
    for (const auto& delivery : ready)
        if (followed_.count(delivery.input))
            client_.add(delivery.input, delivery.timeNs, delivery.samples.data(), delivery.samples.size());
}

void PipeWireStream::scheduleFlush(std::int64_t atNs) {
    flushDueNs_ = atNs;
    timespec when{static_cast<time_t>(atNs / 1'000'000'000), static_cast<long>(atNs % 1'000'000'000)};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), flushTimer_, &when, nullptr, true);
}

// Hands out the mix even while every input is quiet, so its last sounds are not held back.
// After this thread was held up, the samples of that moment may still wait in the graph: the
// time it was held up does not count, and the next turn comes soon.
void PipeWireStream::onFlush(void* data, std::uint64_t) {
    auto* self = static_cast<PipeWireStream*>(data);
    if (self->stopping_) return;
    const std::int64_t now = monotonicNs(), lateNs = now - self->flushDueNs_;
    const bool heldUp = lateNs > heldUpNs;
    self->drain();
    if (auto chunk = self->client_.take(now - (heldUp ? lateNs : 0)))
        self->handlers_.output(SampleKind::audio,
                               monoFloatBuffer(rate, chunk->timeNs, chunk->samples.data(), chunk->samples.size()));
    self->scheduleFlush(monotonicNs() + (heldUp ? catchUpNs : flushPeriodNs));
}

}  // namespace
}  // namespace pipewire_capture

std::unique_ptr<SoundStream> PipeWireSound::open(const StreamConfiguration& configuration, StreamHandlers handlers) {
    return std::make_unique<pipewire_capture::PipeWireStream>(configuration, std::move(handlers), microphones_);
}

bool PipeWireSound::reachable() {
    pipewire_capture::initialise();
    pw_loop* loop = pw_loop_new(nullptr);
    if (!loop) return false;
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    const bool reached = core != nullptr;
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    pw_loop_destroy(loop);
    return reached;
}

}  // namespace recorder
