#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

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
    // The text stays valid until the next build.
    const std::string& build(const RecorderModel& model, const PageExtras& extras);

private:
    struct Entry {
        Call call;
        std::string json;  // the call's object without its closing brace
    };
    const std::string& entryFor(const Call& call);

    std::uint64_t revision_ = ~std::uint64_t{0};
    std::unordered_map<Uuid, Entry> entries_;
    // Each call's cached text in the order of the history, valid while the revision holds.
    std::vector<const std::string*> ordered_;
    // Which of each call's files exist, in the same order. While a recording sends its
    // levels five times a second only the recorded call's files are looked at again.
    struct Files {
        bool closer = false, client = false, video = false;
    };
    std::vector<Files> files_;
    std::string text_;  // reused: a message is as long as the last one
};

}  // namespace recorder::RecorderWebView
