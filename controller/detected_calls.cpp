/*
 * Links microphone activity to offers, automatic recording and automatic stopping. Stream changes
 * and new settings all lead to detectCalls, which maps processes to listed applications, updates
 * the detector, publishes a changed offer with its notification, and then starts or cancels the
 * timer that ends a recording. Recording and stopping run as spawned tasks, guarded by checks that
 * the situation still holds.
 */
#include <algorithm>
#include <chrono>

#include "controller/recorder_model.h"

namespace recorder {

namespace {
constexpr const char* autoRecordCallsKey = "autoRecordCalls";
constexpr const char* stopAtCallEndKey = "stopAtCallEnd";
// A mute, a device switch or a stream restarted takes less: only a longer silence ends the call.
constexpr auto callEndsAfter = std::chrono::seconds(10);
}  // namespace

void RecorderModel::readCallDetectionPreferences() {
    // With nothing saved, calls are offered rather than recorded, and a recording stops with its
    // call.
    autoRecordCalls_ = services_.preferences.boolean(autoRecordCallsKey).value_or(false);
    stopAtCallEnd_ = services_.preferences.boolean(stopAtCallEndKey).value_or(true);
}

void RecorderModel::setCallDetection(bool autoRecord, bool stopAtEnd) {
    publish(autoRecordCalls_, autoRecord);
    publish(stopAtCallEnd_, stopAtEnd);
    services_.preferences.setBoolean(autoRecordCallsKey, autoRecord);
    services_.preferences.setBoolean(stopAtCallEndKey, stopAtEnd);
    detectCalls();
}

void RecorderModel::captureStreamsChanged(std::vector<CapturingProcess> processes) {
    capturing_ = std::move(processes);
    detectCalls();
}

// The listed applications whose processes record: a helper's stream counts for the application
// it belongs to, as the capture follows it.
std::set<std::int32_t> RecorderModel::capturingTargets(std::optional<std::int32_t> recorded, bool& unlisted) const {
    std::set<std::int32_t> ids;
    unlisted = false;
    for (const auto& process : capturing_) {
        // The first match in lineage order wins: with lineage 812, 640 and only 640 listed, the
        // stream counts for 640. The recorded id matches even if it has left the list.
        auto listed = std::find_if(process.lineage.begin(), process.lineage.end(), [&](std::int32_t pid) {
            return pid == recorded ||
                   std::any_of(targets_.begin(), targets_.end(), [&](const Target& t) { return t.id == pid; });
        });
        if (listed == process.lineage.end()) unlisted = true;
        else ids.insert(*listed);
    }
    return ids;
}

void RecorderModel::detectCalls() {
    const bool idle = phase_ == CapturePhase::idle;
    // When idle, targetID_ is only a selection and must not count as recorded, since that would
    // suppress every offer.
    const auto recorded = idle ? std::nullopt : targetID_;
    bool unlisted = false;
    auto capturing = capturingTargets(recorded, unlisted);
    // A program the list has not met yet (where the list follows sound, on Wayland): list again.
    if (unlisted && idle) {
        // Tried once per pass, so a program that stays unlisted is simply left out.
        refreshInputs();
        capturing = capturingTargets(recorded, unlisted);
    }
    detection_.update(capturing, recorded);

    std::optional<Target> detected;
    if (auto id = detection_.offer())
        for (const auto& target : targets_)
            if (target.id == *id) detected = target;
    // An unchanged offer skips this block, so repeated stream events do not notify again.
    if (detected != detectedCall_) {
        publish(detectedCall_, detected);
        // Only an offer is withdrawn. The news of an automatic recording leaves offerNotified_
        // false, so it is not taken back when the offer clears.
        if (offerNotified_ && services_.notifier) services_.notifier->withdraw();
        offerNotified_ = false;
        if (detected && autoRecordCalls_) {
            if (services_.notifier) services_.notifier->callDetected(detected->id, detected->name, true);
            spawn(services_.loop, recordDetectedCall(detected->id));
        } else if (detected && services_.notifier) {
            services_.notifier->callDetected(detected->id, detected->name, false);
            offerNotified_ = true;
        }
    }

    const bool watchEnd = phase_ == CapturePhase::recording && detection_.recordedFellSilent();
    // Later passes leave a running timer alone, so the ten seconds count from the first silent
    // one. A stream back after four seconds cancels it, and the next silence starts from zero.
    if (watchEnd && !callEnd_) {
        callEnd_ = services_.loop.startTimer(callEndsAfter, [this] {
            // The handle is cleared first: a fired timer must not be cancelled later, nor keep a
            // new one from starting.
            callEnd_.reset();
            endDetectedCall();
        });
    } else if (!watchEnd && callEnd_) {
        services_.loop.cancelTimer(*callEnd_);
        callEnd_.reset();
    }
}

void RecorderModel::endDetectedCall() {
    // The preference is read when the time is up, so turning it off during the silence still keeps
    // the recording going.
    if (!stopAtCallEnd_ || phase_ != CapturePhase::recording || !activeCall_ || !detection_.recordedFellSilent()) return;
    spawn(services_.loop,
          stop("Appel terminé dans " + activeCall_->platform + " : l’enregistrement s’est arrêté."));
}

Task<void> RecorderModel::recordDetectedCall(std::int32_t id) {
    // Acts only on the offer that still stands, so a request for an outdated id starts nothing.
    if (phase_ != CapturePhase::idle || !detectedCall_ || detectedCall_->id != id) co_return;
    setTargetID(id);
    co_await start();
}

void RecorderModel::ignoreDetectedCall(std::int32_t id) {
    // An answer to an older offer must not turn down the current one.
    if (!detectedCall_ || detectedCall_->id != id) return;
    detection_.ignoreOffer();
    // Publishes the next candidate, if any, and withdraws the old notification.
    detectCalls();
}

}  // namespace recorder
