/*
 * Brings the controller to a usable state at startup and keeps the list of calls in step with the
 * disk. The constructor loads the settings, token and calls, closes off what the last run left
 * unfinished, then reads the preferences and lists applications and microphones. Changes to calls_
 * are announced through changingCalls() before they are made, which also raises the revision
 * readers compare. persist() is the way a single call is written and listed, and the recording
 * flow relies on it too.
 */
#include "controller/recorder_model.h"

#include <algorithm>

#include "capture/sound/track_recovery.h"
#include "controller/user_text.h"
#include "model/atomic_file.h"
#include "model/errors.h"
#include "model/records_json.h"

namespace recorder {

namespace {
// start() writes this key and the next one as literals, so a rename here must be made there as
// well or the choices are no longer restored.
constexpr const char* microphoneKey = "microphoneID";
constexpr const char* videoKey = "recordVideo";
constexpr const char* interruptedAnalysis = "Analyse interrompue à la fermeture. Tu peux la reprendre.";
constexpr const char* interruptedRecording = "Enregistrement interrompu : l’application s’est arrêtée pendant l’appel.";

std::string trackName(Side side) { return side == Side::closer ? "du closer" : "du client"; }

// What the warning of a recovered call says of its tracks.
std::string recoveryReport(const std::map<Side, TrackRecovery>& tracks) {
    using Outcome = TrackRecovery::Outcome;
    // A track whose outcome is none of intact, repaired or damaged enters neither list and goes
    // unmentioned. With the closer's track repaired and the client's damaged, the report has three
    // sentences: the interruption, one track recovered, one unreadable.
    std::vector<Side> kept, damaged;
    for (const auto& [side, track] : tracks) {
        if (track.outcome == Outcome::intact || track.outcome == Outcome::repaired) kept.push_back(side);
        if (track.outcome == Outcome::damaged) damaged.push_back(side);
    }
    std::string report = interruptedRecording;
    if (kept.size() == 2) report += " Les pistes ont été récupérées.";
    else if (kept.size() == 1) report += " La piste " + trackName(kept.front()) + " a été récupérée.";
    for (Side side : damaged) report += " La piste " + trackName(side) + " est illisible : elle est laissée telle quelle.";
    return report;
}
}  // namespace

RecorderModel::RecorderModel(Services services) : services_(std::move(services)) {
    loadHistory();
    setMicrophoneID(services_.preferences.text(microphoneKey).value_or(""));
    setRecordVideo(services_.preferences.boolean(videoKey).value_or(false));
    readCallDetectionPreferences();
    readLivePreferences();
    refreshInputs();
}

// When the store cannot be opened, store_ stays empty: start() then returns at once and persist()
// throws. The constructor still goes on, with the problem in the notice.
void RecorderModel::loadHistory() {
    try {
        store_.emplace(services_.storeRoot);

        // Settings that cannot be read fall back to the defaults, silently.
        ServerConfig config;
        try {
            config = decode<ServerConfig>(readFile(store_->configFile()));
        } catch (const std::exception&) {
        }
        bool inKeyring = false;
        if (!config.token.empty()) {
            // A token left in the file by an older version moves to the keyring once.
            if (keepTokenInKeyring(config)) {
                // The keyring already holds the token when the file is rewritten without it, so a
                // failure in between cannot lose it. If the rewrite fails, the token remains in
                // the file and is reported as kept there.
                try {
                    store_->saveConfig({config.endpoint, ""});
                    inKeyring = true;
                } catch (const std::exception&) {
                }
            }
        } else if (services_.keyring) {
            // A keyring that does not answer leaves the token empty and startup continues.
            try {
                config.token = services_.keyring->token(config.endpoint).value_or("");
                inKeyring = true;
            } catch (const std::exception&) {
            }
        }
        publish(tokenInKeyring_, inKeyring);
        publish(config_, std::move(config));

        // Loaded into a local first, so that a failed load neither announces a change nor touches
        // calls_.
        auto calls = store_->load();
        changingCalls();
        calls_ = std::move(calls);

        // Analyses cut off by the last quit cannot resume by themselves.
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            auto phase = calls_[i].phase;
            if (phase != Call::Phase::transcribing && phase != Call::Phase::coaching) continue;
            changingCalls();
            calls_[i].phase = Call::Phase::failed;
            calls_[i].error = interruptedAnalysis;
            store_->save(calls_[i]);
        }
        recoverInterruptedRecordings();

        if (!calls_.empty()) setSelected(calls_.front().id);
    } catch (const std::exception& error) {
        setNotice("Historique indisponible · " + describe(error));
    }
}

void RecorderModel::recoverInterruptedRecordings() {
    for (Call& call : calls_) {
        if (call.phase != Call::Phase::recording || isRecording(call)) continue;
        // All work is done on a copy that replaces the entry only once saved; until then the entry
        // keeps its recording phase, by which the next start finds it.
        Call recovered = call;
        std::map<Side, TrackRecovery> tracks;
        std::int64_t longest = 0;
        for (Side side : allSides) {
            const auto name = std::string(text(side));
            const auto& track = tracks[side] = recoverTrack(store_->directory(call.id) / (name + ".wav"));
            if (track.outcome != TrackRecovery::Outcome::intact && track.outcome != TrackRecovery::Outcome::repaired)
                continue;
            // A side that began before its offsets reached the disk starts the time line.
            const auto offset = recovered.offsets.try_emplace(name, 0).first->second;
            // The call lasts until its latest track end: a side with offset 250 and 60000 ms of
            // frames ends at 60250. Unreadable tracks were skipped above, so with none readable
            // the duration is 0.
            longest = std::max(longest, offset + track.frames * 1000 / AudioTrackWriter::sampleRate);
        }
        recovered.durationMs = longest;
        recovered.phase = Call::Phase::saved;
        const std::string report = recoveryReport(tracks);
        // An earlier warning is kept, with the report on a new line below it.
        recovered.warning = recovered.warning ? *recovered.warning + "\n" + report : report;
        try {
            store_->save(recovered);
        } catch (const std::exception&) {
            continue;  // left as it was: the next start tries again
        }
        changingCalls();
        call = std::move(recovered);
    }
}

void RecorderModel::refreshInputs() {
    std::vector<Target> targets;
    for (const auto& app : services_.applications.runningApplications()) {
        if (!app.regular || app.isRecorder || app.terminated || !app.name) continue;
        targets.push_back({app.pid, *app.name});
    }
    auto byName = [](const auto& a, const auto& b) { return namesInOrder(a.name, b.name); };
    std::stable_sort(targets.begin(), targets.end(), byName);
    // Published before the choice is checked, because the searches below read targets_ and not the
    // local list, which has been moved from.
    publish(targets_, std::move(targets));

    // The choice is matched by process id, not by name. If the chosen application had id 410 and
    // comes back as 522, it no longer counts as running, and the choice falls to the first listed
    // name containing whatsapp, or to none.
    bool chosenStillRuns = std::any_of(targets_.begin(), targets_.end(),
                                       [&](const Target& t) { return targetID_ && t.id == *targetID_; });
    if (!chosenStillRuns) {
        auto whatsapp = std::find_if(targets_.begin(), targets_.end(),
                                     [](const Target& t) { return containsIgnoringCase(t.name, "whatsapp"); });
        setTargetID(whatsapp == targets_.end() ? std::nullopt : std::optional(whatsapp->id));
    }

    std::vector<Microphone> microphones;
    for (const auto& input : services_.microphones.microphones()) microphones.push_back({input.id, input.name});
    std::stable_sort(microphones.begin(), microphones.end(), byName);
    publish(microphones_, std::move(microphones));
}

bool RecorderModel::keepTokenInKeyring(const ServerConfig& config) {
    if (!services_.keyring) return false;
    try {
        if (config.token.empty())
            services_.keyring->forgetToken(config.endpoint);
        else
            services_.keyring->storeToken(config.endpoint, config.token);
        return true;
    } catch (const PlatformError&) {
        // Callers take false to mean that the token must stay in the settings file. Exceptions of
        // other types pass through.
        return false;
    }
}

void RecorderModel::persist(const Call& call) {
    if (!store_) throw RecorderError("Historique local indisponible.");
    store_->save(call);
    // The iterator is found before the announcement and used after it, so change handlers must not
    // modify calls_ themselves.
    auto existing = std::find_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.id == call.id; });
    changingCalls();
    if (existing != calls_.end())
        *existing = call;
    else
        calls_.insert(calls_.begin(), call);
}

}  // namespace recorder
