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
// transcripts: on the wire an entry the page already holds travels as a short
// reference, and a call's JSON is written only when the call goes in full.
class StateMessage {
public:
    // The whole state: the sixteen keys, every call entry in full. Valid until the next build.
    const std::string& build(const RecorderModel& model, const PageExtras& extras);

    // The state as it travels to the page. A message that carries the calls numbers them ("callsAt": n),
    // gives each entry's revision in "revisions", and sends an entry whose revision the previous wire
    // message already carried as {"ref": id, "revision": n}. When no entry changed and the order is the
    // same, the message carries "callsAsOf": n instead, the number of the last one that carried them.
    // whole: every entry in full, for a page that holds nothing yet. Valid until the next build.
    const std::string& buildWire(const RecorderModel& model, const PageExtras& extras, bool whole);

    // Whether the last wire message differs from the one before it in the levels alone: five times a
    // second while recording, the page can then be handed the two levels instead of a whole state.
    bool levelsOnly() const { return levelsOnly_; }

    // Gives back the memory of a long message once it has been handed on: a whole message of a long
    // history is tens of megabytes, and the next ones are references.
    void release();

private:
    struct Flags {
        bool active = false, runningAnalysis = false, closer = false, client = false, video = false;
        bool operator==(const Flags&) const = default;
    };
    struct Entry {
        Call call;
        Flags flags;
        // Changes whenever the call or its flags change; never reused.
        std::uint64_t revision = 0;
        std::uint64_t onWire = 0;  // the revision the last wire message carried
        // {"ref": id, "revision": n} for the current revision: five messages a second carry one per call.
        std::string reference;
    };
    void revise(Entry& entry);
    Entry& entryFor(const Call& call);
    void refresh(const RecorderModel& model);
    void appendEntry(std::string& out, const Entry& entry) const;
    // The keys after the calls, the levels aside, as members of an object: "key":value,…
    std::string rest(const RecorderModel& model, const PageExtras& extras) const;
    static void appendLevels(std::string& out, const RecorderModel& model);

    std::uint64_t revision_ = ~std::uint64_t{0};
    std::uint64_t lastEntryRevision_ = 0;
    std::unordered_map<Uuid, Entry> entries_;
    // Each call's entry in the order of the history, valid while the revision holds.
    std::vector<Entry*> ordered_;
    std::uint64_t callsSent_ = 0;          // the number of the last wire message that carried the calls
    std::uint64_t callsSentRevision_ = 0;  // the history's revision it carried
    std::string text_;  // reused: a message is as long as the last one
    std::string restSent_;  // the rest of the last wire message
    bool levelsOnly_ = false;
};

}  // namespace recorder::RecorderWebView
