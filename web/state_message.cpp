#include "web/state_message.h"

#include <nlohmann/json.hpp>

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
    return "idle";
}

void appendFlag(std::string& out, const char* key, bool value) {
    out += ",\"";
    out += key;
    out += value ? "\":true" : "\":false";
}

}  // namespace

const std::string& StateMessage::entryFor(const Call& call) {
    auto it = entries_.find(call.id);
    if (it != entries_.end() && it->second.call == call) return it->second.json;
    std::string json = toJson(call, DateForm::iso8601).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    json.pop_back();  // the flags of the entry follow
    auto& entry = entries_[call.id];
    entry = {call, std::move(json)};
    return entry.json;
}

const std::string& StateMessage::build(const RecorderModel& model, const PageExtras& extras) {
    const auto& calls = model.calls();
    const bool historyChanged = revision_ != model.callsRevision();
    if (historyChanged) {
        // The history changed: re-encode only the calls that differ, forget those that left.
        std::unordered_map<Uuid, Entry> kept;
        for (const auto& call : calls) {
            auto it = entries_.find(call.id);
            if (it != entries_.end()) kept.emplace(call.id, std::move(it->second));
        }
        entries_ = std::move(kept);
        ordered_.clear();
        for (const auto& call : calls) ordered_.push_back(&entryFor(call));
        revision_ = model.callsRevision();
        files_.resize(calls.size());
    }
    const bool recording = model.phase() == RecorderModel::CapturePhase::recording;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (recording && !historyChanged && !model.isRecording(calls[i])) continue;
        files_[i] = {model.file(calls[i], Side::closer).has_value(), model.file(calls[i], Side::client).has_value(),
                     model.file(calls[i], std::nullopt).has_value()};
    }

    std::string& out = text_;
    out.clear();
    out += "{\"calls\":[";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        if (i > 0) out += ',';
        out += *ordered_[i];
        appendFlag(out, "active", model.isRecording(call));
        appendFlag(out, "runningAnalysis", model.analyzing().contains(call.id));
        appendFlag(out, "closer", files_[i].closer);
        appendFlag(out, "client", files_[i].client);
        appendFlag(out, "video", files_[i].video);
        out += '}';
    }
    out += "],";

    nlohmann::json targets = nlohmann::json::array();
    for (const auto& t : model.targets()) targets.push_back({{"id", std::to_string(t.id)}, {"name", t.name}});
    nlohmann::json microphones = nlohmann::json::array();
    for (const auto& m : model.microphones()) microphones.push_back({{"id", m.id}, {"name", m.name}});
    const auto& active = model.activeCall();
    // The token of the settings never leaves the application.
    nlohmann::json rest = {
        {"selected", model.selected() ? model.selected()->text() : ""},
        {"targets", std::move(targets)},
        {"microphones", std::move(microphones)},
        {"target", model.targetID() ? std::to_string(*model.targetID()) : ""},
        {"microphone", model.microphoneID()},
        {"video", model.recordVideo()},
        {"phase", phaseName(model.phase())},
        {"activeSince", active ? iso8601(active->startedAt) : ""},
        {"levels", {{"closer", model.levels().closer}, {"client", model.levels().client}}},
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
    out += std::string_view(rest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).substr(1);
    return out;
}

}  // namespace recorder::RecorderWebView
