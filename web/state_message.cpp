/*
 * Turns the model into one JSON text for the page, either whole or in a shorter wire form that
 * refers to entries sent earlier. Both builders first bring a cache of entries up to date with the
 * model; each entry has a revision that rises when its call or flags change. The wire form
 * compares that revision with the one last put on the wire to choose between full JSON and a
 * reference. Calls come first, then the levels, then the remaining keys, whose text ends with the
 * closing brace. Both builders write into the same buffer, so a later build or a release
 * invalidates the text returned before.
 */
#include "web/state_message.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "model/free_memory.h"
#include "model/records_json.h"

namespace recorder::RecorderWebView {

namespace {

const char* phaseName(RecorderModel::CapturePhase phase) {
    switch (phase) {
        case RecorderModel::CapturePhase::idle: return "idle";
        case RecorderModel::CapturePhase::starting: return "starting";
        case RecorderModel::CapturePhase::recording: return "recording";
        case RecorderModel::CapturePhase::stopping: return "stopping";
    }
    // Reached only by a value outside the enumerators, so the caller still gets a valid string.
    return "idle";
}

// Appends one member with its leading comma, such as ,"active":true, so it must follow an earlier
// member. The key is written unescaped and has to be a plain name.
void appendFlag(std::string& out, const char* key, bool value) {
    out += ",\"";
    out += key;
    out += value ? "\":true" : "\":false";
}

}  // namespace

// Returns the cached entry when the call is equal to the stored one. Otherwise it stores the new
// call under a fresh revision but leaves flags and onWire alone: refresh settles the flags, and
// the stale onWire makes the next wire message send the entry in full.
StateMessage::Entry& StateMessage::entryFor(const Call& call) {
    auto it = entries_.find(call.id);
    if (it != entries_.end() && it->second.call == call) return it->second;
    auto& entry = entries_[call.id];
    entry.call = call;
    revise(entry);
    return entry;
}

void StateMessage::revise(Entry& entry) {
    // Incremented before use, so the first revision is 1 and an onWire of 0 always means not yet
    // sent. The counter is shared by all entries, so a call that leaves and comes back cannot
    // match an old number.
    entry.revision = ++lastEntryRevision_;
    entry.reference = "{\"ref\":\"" + entry.call.id.text() + "\",\"revision\":" + std::to_string(entry.revision) + '}';
}

void StateMessage::refresh(const RecorderModel& model) {
    const auto& calls = model.calls();
    // revision_ starts at the largest 64-bit value, so the first refresh normally counts as a
    // change and fills the cache.
    const bool historyChanged = revision_ != model.callsRevision();
    if (historyChanged) {
        // The history changed: re-encode only the calls that differ, forget those that left.
        std::unordered_map<Uuid, Entry> kept;
        for (const auto& call : calls) {
            auto it = entries_.find(call.id);
            // The entry moves with its revision and onWire, so an unchanged call can still travel
            // as a reference after the history changes.
            if (it != entries_.end()) kept.emplace(call.id, std::move(it->second));
        }
        entries_ = std::move(kept);
        ordered_.clear();
        // Pointers to elements of an unordered_map survive the insertions entryFor makes, so those
        // collected earlier in this loop stay valid. Replacing the map above is why the list is
        // rebuilt from empty.
        for (const auto& call : calls) ordered_.push_back(&entryFor(call));
        revision_ = model.callsRevision();
    }
    // While a recording sends its levels five times a second only the recorded call's files are looked at again.
    const bool recording = model.phase() == RecorderModel::CapturePhase::recording;
    // ordered_[i] belongs to calls[i] only because the list was built from the same sequence; this
    // relies on callsRevision changing whenever the calls do.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        Entry& entry = *ordered_[i];
        // Starts from the stored flags, so file flags that are not looked up this time keep their
        // last values and cause no new revision.
        Flags flags = entry.flags;
        flags.active = model.isRecording(calls[i]);
        flags.runningAnalysis = model.analyzing().contains(calls[i].id);
        if (!recording || historyChanged || flags.active) {
            flags.closer = model.file(calls[i], Side::closer).has_value();
            flags.client = model.file(calls[i], Side::client).has_value();
            flags.video = model.file(calls[i], std::nullopt).has_value();
        }
        if (flags != entry.flags || entry.revision == 0) {
            entry.flags = flags;
            revise(entry);
        }
    }
}

void StateMessage::appendEntry(std::string& out, const Entry& entry) const {
    // Written when sent in full, not kept: a long history's JSON is tens of megabytes, and only a
    // changed call, the first message and a reloaded page need it.
    out += toJson(entry.call, DateForm::iso8601).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Removes the closing brace so the flags become further members: {"a":1} turns into
    // {"a":1,"active":true and so on, until the brace is put back at the end. The call's JSON must
    // therefore be an object with at least one member.
    out.pop_back();  // the flags of the entry follow
    appendFlag(out, "active", entry.flags.active);
    appendFlag(out, "runningAnalysis", entry.flags.runningAnalysis);
    appendFlag(out, "closer", entry.flags.closer);
    appendFlag(out, "client", entry.flags.client);
    appendFlag(out, "video", entry.flags.video);
    out += '}';
}

// Leaves onWire, callsSent_ and restSent_ untouched, so a whole state built here does not change
// what the next wire message may refer to.
const std::string& StateMessage::build(const RecorderModel& model, const PageExtras& extras) {
    refresh(model);
    std::string& out = text_;
    out.clear();
    out += "{\"calls\":[";
    for (std::size_t i = 0; i < ordered_.size(); ++i) {
        if (i > 0) out += ',';
        appendEntry(out, *ordered_[i]);
    }
    out += "],";
    appendLevels(out, model);
    out += rest(model, extras);
    return out;
}

const std::string& StateMessage::buildWire(const RecorderModel& model, const PageExtras& extras, bool whole) {
    refresh(model);
    std::string& out = text_;
    out.clear();
    // The history revision is compared as well as the entries, since removing or reordering calls
    // leaves each remaining entry's revision equal to its onWire.
    const bool asBefore = !whole && callsSent_ != 0 && callsSentRevision_ == revision_ &&
                          std::all_of(ordered_.begin(), ordered_.end(),
                                      [](const Entry* entry) { return entry->onWire == entry->revision; });
    std::string others = rest(model, extras);
    // Must be evaluated before restSent_ is overwritten on the next line. The levels are not part
    // of this text, so a change in them alone leaves it equal.
    levelsOnly_ = asBefore && others == restSent_;
    restSent_ = std::move(others);
    if (asBefore) {
        // Nothing of the history changed: its thousand references would only be parsed again.
        out += "{\"callsAsOf\":" + std::to_string(callsSent_) + ',';
        appendLevels(out, model);
        out += restSent_;
        return out;
    }
    // Counts only messages that carry calls: after "callsAt":3, unchanged histories send
    // "callsAsOf":3 until a change sends "callsAt":4.
    ++callsSent_;
    callsSentRevision_ = revision_;
    out += "{\"callsAt\":" + std::to_string(callsSent_) + ",\"revisions\":[";
    for (std::size_t i = 0; i < ordered_.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ordered_[i]->revision);
    }
    out += "],\"calls\":[";
    for (std::size_t i = 0; i < ordered_.size(); ++i) {
        Entry& entry = *ordered_[i];
        if (i > 0) out += ',';
        if (!whole && entry.onWire == entry.revision) {
            out += entry.reference;
        } else {
            appendEntry(out, entry);
        }
        // Recorded for full entries and references alike, so an entry sent in full now can be a
        // reference in the next message.
        entry.onWire = entry.revision;
    }
    out += "],";
    appendLevels(out, model);
    out += restSent_;
    return out;
}

void StateMessage::release() {
    // Buffers up to 1 MiB (1,048,576 bytes) are kept for reuse. Above that the swap is needed
    // because clear() would keep the capacity.
    if (text_.capacity() <= (1u << 20)) return;
    std::string().swap(text_);
    // Building it left tens of megabytes free in the allocator, which the process would keep.
    giveBackFreeMemory();
}

// Ends with a comma, so another member has to follow. A level that is not finite is written as
// null by the JSON library.
void StateMessage::appendLevels(std::string& out, const RecorderModel& model) {
    const nlohmann::json levels = {{"closer", model.levels().closer}, {"client", model.levels().client}};
    out += "\"levels\":" + levels.dump() + ',';
}

// Builds a complete object and drops its opening brace, so the result continues the object the
// caller began and also closes it. The library keeps object keys sorted, so equal values give
// equal text, which the comparison in buildWire relies on.
std::string StateMessage::rest(const RecorderModel& model, const PageExtras& extras) const {
    nlohmann::json targets = nlohmann::json::array();
    for (const auto& t : model.targets()) targets.push_back({{"id", std::to_string(t.id)}, {"name", t.name}});
    nlohmann::json microphones = nlohmann::json::array();
    for (const auto& m : model.microphones()) microphones.push_back({{"id", m.id}, {"name", m.name}});
    nlohmann::json cards = nlohmann::json::array();
    for (const auto& card : model.answerCards()) {
        std::string triggers;
        // Joins the triggers into one string: "price" and "cost" become "price, cost", and a card
        // without triggers gives an empty string.
        for (const auto& trigger : card.triggers) triggers += (triggers.empty() ? "" : ", ") + trigger;
        cards.push_back({{"triggers", triggers}, {"text", card.text}});
    }
    const auto& active = model.activeCall();
    // The token of the settings never leaves the application.
    nlohmann::json keys = {
        {"selected", model.selected() ? model.selected()->text() : ""},
        {"targets", std::move(targets)},
        {"microphones", std::move(microphones)},
        {"target", model.targetID() ? std::to_string(*model.targetID()) : ""},
        {"microphone", model.microphoneID()},
        {"video", model.recordVideo()},
        {"phase", phaseName(model.phase())},
        {"detected", model.detectedCall() ? nlohmann::json{{"id", std::to_string(model.detectedCall()->id)},
                                                           {"name", model.detectedCall()->name}}
                                          : nlohmann::json(nullptr)},
        {"autoRecordCalls", model.autoRecordCalls()},
        {"liveCaptions", model.liveCaptions()},
        {"liveStatus", model.liveStatus()},
        {"captions", model.captions() ? nlohmann::json{{"client", model.captions()->lines(Side::client)},
                                                       {"closer", model.captions()->lines(Side::closer)}}
                                      : nlohmann::json(nullptr)},
        {"card", model.shownCard() ? nlohmann::json{{"text", model.shownCard()->text}} : nlohmann::json(nullptr)},
        {"answerCards", cards},
        {"stopAtCallEnd", model.stopAtCallEnd()},
        {"activeSince", active ? iso8601(active->startedAt) : ""},
        {"endpoint", model.config().endpoint},
        {"notice", model.notice()},
        {"settingsStatus", extras.settingsStatus},
        {"tokenPlace", model.tokenInKeyring()
                           ? "Le jeton est gardé dans le trousseau de la session."
                           : "Aucun trousseau ne répond\u00a0: le jeton est gardé dans le fichier des réglages, lisible par toi seul."},
        {"analysisBusy", !model.analyzing().empty()},
        {"localServer", extras.localServer},
        {"updatesEnabled", extras.updatesEnabled},
    };
    // Text that is not UTF-8 (an application's name, say) is sent with replacement characters, never dropped.
    return keys.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(1);
}

}  // namespace recorder::RecorderWebView
