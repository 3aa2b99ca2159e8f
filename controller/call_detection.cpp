/*
 * Chooses the application to offer by comparing each new set of capturing ids with what it
 * remembers. An offer stands until its application stops capturing, is ignored, or a recording
 * starts.
 */
#include "controller/call_detection.h"


namespace recorder {

void CallDetection::update(const std::set<std::int32_t>& capturing, std::optional<std::int32_t> recorded) {
    // The previous recorded id must be put aside before it is overwritten, or its call would be
    // offered again at once.
    if (recorded != recorded_) {
        // A call recorded to its end, or stopped by the user, is not offered again while it goes on.
        if (recorded_ && capturing.count(*recorded_)) ignored_.insert(*recorded_);
        recorded_ = recorded;
        recordedWasHeard_ = false;
    }
    // Silence counts only after this, so a recording started before its call is not taken for an
    // ended one.
    if (recorded_ && capturing.count(*recorded_)) recordedWasHeard_ = true;
    std::erase_if(ignored_, [&](std::int32_t id) { return !capturing.count(id); });
    capturing_ = capturing;
    chooseOffer();
}

void CallDetection::ignoreOffer() {
    if (!offer_) return;
    ignored_.insert(*offer_);
    chooseOffer();
}

bool CallDetection::recordedFellSilent() const {
    return recorded_ && recordedWasHeard_ && !capturing_.count(*recorded_);
}

void CallDetection::chooseOffer() {
    if (recorded_) {
        offer_.reset();
        return;
    }
    if (offer_ && capturing_.count(*offer_) && !ignored_.count(*offer_)) return;
    offer_.reset();
    for (auto id : capturing_)
        if (!ignored_.count(id)) {
            offer_ = id;
            return;
        }
}

}  // namespace recorder
