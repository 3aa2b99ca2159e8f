#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "controller/recorder_model.h"

namespace recorder::RecorderWebView {

// What the state message says beyond the model.
struct PageExtras {
    std::string settingsStatus;
    bool localServer = false;
    bool updatesEnabled = false;
};

// Writes the whole state for the page as one JSON text. Five messages a second
// go out while recording, with a history that may hold thousands of long
// transcripts: each call's JSON is kept from one message to the next until the
// call changes, so a message costs little more than copying the text.
class StateMessage {
public:
    std::string build(const RecorderModel& model, const PageExtras& extras);

private:
    struct Entry {
        Call call;
        std::string json;  // the call's object without its closing brace
    };
    const std::string& entryFor(const Call& call);

    std::uint64_t revision_ = ~std::uint64_t{0};
    std::unordered_map<Uuid, Entry> entries_;
};

}  // namespace recorder::RecorderWebView
