/*
 * Lists the sound server's sources by running a PulseAudio main loop on the calling thread. Each
 * turn checks the context's state, asks for the list once it is ready, and dispatches the events
 * that call onSource. The loop ends when the listing is done, the connection fails or the deadline
 * passes.
 */
#include "capture/sound/pulse_microphones.h"

#include <pulse/pulseaudio.h>

namespace recorder {
namespace {

struct Listing {
    std::vector<AudioInput> inputs;
    bool done = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* listing = static_cast<Listing*>(data);
    // A nonzero eol marks the end of the list or an error; either one ends the wait.
    if (eol != 0 || !info) {
        listing->done = true;
        return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    listing->inputs.push_back({info->name ? info->name : "", info->description ? info->description : info->name});
}

}  // namespace

std::vector<AudioInput> PulseMicrophones::microphones() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Recorder Vantilmore");
    Listing listing;
    pa_operation* operation = nullptr;
    auto deadline = std::chrono::steady_clock::now() + patience_;

    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (!listing.done && std::chrono::steady_clock::now() < deadline) {
            auto state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (state == PA_CONTEXT_READY && !operation)
                operation = pa_context_get_source_info_list(context, onSource, &listing);
            // Wait at most 50 ms at a time so the deadline is honoured.
            if (pa_mainloop_prepare(loop, 50000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
        }
    }
    // Cancelled so that onSource cannot be called again with a pointer to the local listing.
    if (operation) {
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    // A list cut short by the deadline is dropped whole rather than returned in part.
    return listing.done ? listing.inputs : std::vector<AudioInput>{};
}

}  // namespace recorder
