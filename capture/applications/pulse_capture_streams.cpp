/*
 * Keeps a connection to the sound server on the GLib main loop and reports who is recording
 * whenever the answer changes. Once the context is ready, it subscribes to changes and runs a
 * listing in two steps: sources, then capture streams, whose processes are turned into lineages.
 * Events start another listing, or mark one as due if one is running. A lost or failed connection
 * reports an empty list and is replaced after a delay.
 */
#include "capture/applications/pulse_capture_streams.h"

#include <glib.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <cstdlib>
#include <optional>

#include "capture/applications/proc_processes.h"

namespace recorder {

namespace {

constexpr unsigned retrySeconds = 3;

// Starts with the process itself. parentOf gives 0 for a process that is gone, so the lineage then
// simply ends early.
std::vector<std::int32_t> lineageOf(std::int32_t pid) {
    std::vector<std::int32_t> lineage;
    for (int depth = 0; pid > 0 && depth < 128; ++depth, pid = parentOf(pid)) lineage.push_back(pid);
    return lineage;
}

}  // namespace

PulseCaptureStreams::PulseCaptureStreams() : mainloop_(pa_glib_mainloop_new(nullptr)) {}

PulseCaptureStreams::~PulseCaptureStreams() {
    // The timer holds a bare pointer to this object, so it goes first; the main loop goes last, as
    // the context uses its API.
    if (retrySource_) g_source_remove(retrySource_);
    disconnect();
    pa_glib_mainloop_free(mainloop_);
}

void PulseCaptureStreams::watch(std::function<void(std::vector<CapturingProcess>)> onChange) {
    // Stored before connecting, because a connection that fails at once already calls it through
    // retryLater.
    onChange_ = std::move(onChange);
    connect();
}

void PulseCaptureStreams::connect() {
    context_ = pa_context_new(pa_glib_mainloop_get_api(mainloop_), "Recorder Vantilmore");
    pa_context_set_state_callback(context_, onState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) retryLater();
}

// Gone, or never there: nobody records for now, and the server is looked for again. Deferred:
// a context must not be freed inside its own callback.
void PulseCaptureStreams::retryLater() {
    if (retrySource_) return;
    retrySource_ = g_timeout_add_seconds(
        retrySeconds,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<PulseCaptureStreams*>(data);
            // Cleared before reconnecting: if connect fails at once, retryLater must be able to
            // set a new timer.
            self->retrySource_ = 0;
            self->disconnect();
            self->connect();
            return G_SOURCE_REMOVE;
        },
        this);
    // The first failure is reported even though nothing changed, so the watcher gets an initial
    // answer without a server.
    if (!reported_.empty() || !reportedOnce_) {
        reported_.clear();
        reportedOnce_ = true;
        onChange_({});
    }
}

void PulseCaptureStreams::disconnect() {
    if (!context_) return;
    // Disconnecting changes the context's state, so the callbacks are removed first; otherwise
    // onState would schedule a retry.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    // A listing cut short never reaches its end; left set, listing_ would block every listing on
    // the next connection.
    listing_ = again_ = false;
}

void PulseCaptureStreams::onState(pa_context* context, void* data) {
    auto* self = static_cast<PulseCaptureStreams*>(data);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // Subscribing comes before the first listing, so that a change made during it is
            // noticed.
            pa_context_set_subscribe_callback(context, onEvent, self);
            pa_operation_unref(pa_context_subscribe(
                context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE),
                nullptr, nullptr));
            self->list();
            return;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->retryLater();
            return;
        default:
            return;
    }
}

void PulseCaptureStreams::onEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
    static_cast<PulseCaptureStreams*>(data)->list();
}

// The sources first, to know the monitors; then the capture streams.
void PulseCaptureStreams::list() {
    if (listing_) {
        again_ = true;
        return;
    }
    listing_ = true;
    monitors_.clear();
    found_.clear();
    pa_operation_unref(pa_context_get_source_info_list(context_, onSource, this));
}

void PulseCaptureStreams::onSource(pa_context* context, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<PulseCaptureStreams*>(data);
    // Called once for each source with eol 0, then a last time with eol positive at the end or
    // negative on failure.
    if (eol == 0 && info) {
        if (info->monitor_of_sink != PA_INVALID_INDEX) self->monitors_.insert(info->index);
        return;
    }
    if (eol < 0 || !self->context_) {
        self->listing_ = false;
        return;
    }
    pa_operation_unref(pa_context_get_source_output_info_list(context, onSourceOutput, self));
}

void PulseCaptureStreams::onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* self = static_cast<PulseCaptureStreams*>(data);
    if (eol == 0 && info) {
        if (self->monitors_.count(info->source)) return;
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!pid) return;
        char* end = nullptr;
        const long announced = std::strtol(pid, &end, 10);
        if (end == pid || *end != '\0' || announced <= 0) return;
        const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        std::optional<std::vector<NestedProcess>> nested;
        // A process that ended or that another user owns reads as nobody's: skipped.
        const auto host = hostProcessOf({static_cast<std::int32_t>(announced), binary ? binary : ""}, nested);
        if (host <= 0 || isRecorderProcess(host)) return;
        self->found_.push_back({lineageOf(host)});
        return;
    }
    // Cleared before list() is called below, which would otherwise only set again_ and return.
    self->listing_ = false;
    // An event came in meanwhile, so this result may be stale: it is dropped and only a listing
    // without interruption is reported.
    if (self->again_) {
        self->again_ = false;
        self->list();
        return;
    }
    // After a failure found_ may be incomplete, so the last report stands.
    if (eol < 0) return;
    if (self->reportedOnce_ && self->found_ == self->reported_) return;
    self->reported_ = self->found_;
    self->reportedOnce_ = true;
    self->onChange_(self->reported_);
}

}  // namespace recorder
