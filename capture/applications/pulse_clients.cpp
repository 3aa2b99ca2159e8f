/*
 * Takes one snapshot of the programs that play or record sound, blocking the caller on a private
 * main loop until the server answers or patience_ runs out. Three requests fill a Listing:
 * clients, playback streams and capture streams. Only after all three have ended are the streams
 * joined with their clients, resolved to host processes and reduced to one entry per known
 * process. Clients without a stream do not appear.
 */
#include "capture/applications/pulse_clients.h"

#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "capture/applications/client_process.h"
#include "capture/applications/proc_processes.h"

namespace recorder {
namespace {

using Properties = std::map<std::string, std::string>;

// Absent keys are left out rather than stored empty, which lets the client's value fill the gap
// when the two maps are merged.
Properties propertiesOf(const pa_proplist* list) {
    Properties properties;
    for (const char* key : {PA_PROP_APPLICATION_NAME, PA_PROP_APPLICATION_PROCESS_ID,
                            PA_PROP_APPLICATION_PROCESS_BINARY, PA_PROP_APPLICATION_ICON_NAME, PA_PROP_APPLICATION_ID})
        if (const char* value = pa_proplist_gets(list, key)) properties[key] = value;
    return properties;
}

struct Listing {
    std::map<std::uint32_t, Properties> clients;      // by client index
    std::vector<std::pair<std::uint32_t, Properties>> streams;  // the stream's client, its own properties
    // One for each list requested; it reaches 0 when all have ended.
    int pending = 3;
};

template <class Info>
void onStream(pa_context*, const Info* info, int eol, void* data) {
    auto* listing = static_cast<Listing*>(data);
    // A negative eol is an error and a positive one the end of the list; either way this request
    // will bring nothing more.
    if (eol != 0 || !info) {
        --listing->pending;
        return;
    }
    listing->streams.emplace_back(info->client, propertiesOf(info->proplist));
}

void onClient(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* listing = static_cast<Listing*>(data);
    if (eol != 0 || !info) {
        --listing->pending;
        return;
    }
    listing->clients[info->index] = propertiesOf(info->proplist);
}

std::int32_t number(const Properties& properties, const char* key) {
    auto it = properties.find(key);
    if (it == properties.end()) return 0;
    char* end = nullptr;
    long value = std::strtol(it->second.c_str(), &end, 10);
    // The whole text must be a positive number: "42" gives 42, while "42x", "-5" and an empty text
    // give 0.
    return end != it->second.c_str() && *end == '\0' && value > 0 ? static_cast<std::int32_t>(value) : 0;
}

std::string text(const Properties& properties, const char* key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

// The client's process on this host. (PipeWire's own record of the socket's peer, pipewire.sec.pid,
// names the Pulse server's process for every Pulse client, so it says nothing here.)
std::int32_t hostProcess(const Properties& properties, std::optional<std::vector<NestedProcess>>& nested) {
    return hostProcessOf({number(properties, PA_PROP_APPLICATION_PROCESS_ID),
                          text(properties, PA_PROP_APPLICATION_PROCESS_BINARY)},
                         nested);
}

}  // namespace

std::vector<SoundClient> PulseClients::soundClients() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Recorder Vantilmore");
    Listing listing;
    std::vector<pa_operation*> operations;
    auto deadline = std::chrono::steady_clock::now() + patience_;

    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        // The deadline covers connecting and listing together.
        while (listing.pending > 0 && std::chrono::steady_clock::now() < deadline) {
            auto state = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            // The requests can be made only once the context is ready, and the filled vector keeps
            // later turns from making them again.
            if (state == PA_CONTEXT_READY && operations.empty()) {
                operations.push_back(pa_context_get_client_info_list(context, onClient, &listing));
                operations.push_back(
                    pa_context_get_sink_input_info_list(context, onStream<pa_sink_input_info>, &listing));
                operations.push_back(
                    pa_context_get_source_output_info_list(context, onStream<pa_source_output_info>, &listing));
            }
            // Wait at most 50 ms at a time so the deadline is honoured.
            if (pa_mainloop_prepare(loop, 50000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                break;
        }
    }
    // Requests still open hold a pointer to the local listing, so they are cancelled before the
    // context and then the loop are released.
    for (auto* operation : operations) {
        if (!operation) continue;
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    // A partial answer is discarded whole: a stream could lack its client's properties.
    if (listing.pending > 0) return {};

    std::vector<SoundClient> clients;
    std::set<std::int32_t> seen;
    // Shared by all streams, so the sandboxes' processes are read at most once per call.
    std::optional<std::vector<NestedProcess>> nested;
    for (auto& [clientIndex, stream] : listing.streams) {
        // The stream's own words first, its client's where it says nothing.
        Properties properties = stream;
        // insert keeps keys already there: a stream named "Music" of a client named "Player" with
        // process id 42 ends up as "Music" with 42.
        if (auto client = listing.clients.find(clientIndex); client != listing.clients.end())
            properties.insert(client->second.begin(), client->second.end());
        SoundClient client;
        client.pid = hostProcess(properties, nested);
        client.name = text(properties, PA_PROP_APPLICATION_NAME);
        client.binary = text(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
        client.iconName = text(properties, PA_PROP_APPLICATION_ICON_NAME);
        client.appID = text(properties, PA_PROP_APPLICATION_ID);
        // The first stream of a process stands for all of its streams. Those with pid 0 cannot be
        // told apart by process, so each one is kept.
        if (client.pid && !seen.insert(client.pid).second) continue;
        clients.push_back(std::move(client));
    }
    return clients;
}

}  // namespace recorder
