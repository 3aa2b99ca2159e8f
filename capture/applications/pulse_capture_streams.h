#pragma once

#include <pulse/context.h>
#include <pulse/glib-mainloop.h>
#include <pulse/introspect.h>

#include <cstdint>
#include <set>

#include "capture/applications/capture_streams.h"

namespace recorder {

// The capture streams of the PulseAudio server or PipeWire's Pulse server, followed through the
// server's subscription on the GLib main loop: nothing polls. A server that goes away is looked
// for again every few seconds.
class PulseCaptureStreams final : public CaptureStreamWatch {
public:
    PulseCaptureStreams();
    ~PulseCaptureStreams() override;
    PulseCaptureStreams(const PulseCaptureStreams&) = delete;
    PulseCaptureStreams& operator=(const PulseCaptureStreams&) = delete;

    void watch(std::function<void(std::vector<CapturingProcess>)> onChange) override;

private:
    void connect();
    void disconnect();
    void retryLater();
    void list();
    static void onState(pa_context* context, void* self);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void onSource(pa_context* context, const pa_source_info* info, int eol, void* self);
    static void onSourceOutput(pa_context* context, const pa_source_output_info* info, int eol, void* self);

    std::function<void(std::vector<CapturingProcess>)> onChange_;
    pa_glib_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    unsigned retrySource_ = 0;
    // One listing at a time; events during it ask for another after it.
    bool listing_ = false;
    bool again_ = false;
    std::set<std::uint32_t> monitors_;
    std::vector<CapturingProcess> found_;
    std::vector<CapturingProcess> reported_;
    bool reportedOnce_ = false;
};

}  // namespace recorder
