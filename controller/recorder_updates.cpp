/*
 * Holds an update's relaunch back while the model is busy. postponeRelaunch() stores the callback,
 * and each change of the model posts a look at whether it may now run.
 */
#include "controller/recorder_updates.h"

#include "controller/recorder_model.h"

namespace recorder {

RecorderUpdates::RecorderUpdates(MainLoop& loop, bool feedConfigured, MakeUpdater makeUpdater)
    : loop_(loop), enabled_(feedConfigured), makeUpdater_(std::move(makeUpdater)) {}

void RecorderUpdates::attach(const std::shared_ptr<RecorderModel>& model) {
    // A set updater_ marks the first attach as done.
    if (updater_ || !enabled_ || !model) return;
    model_ = model;
    updater_ = makeUpdater_();
    updater_->start(*this);
    // The model announces a change before making it: look once it is made.
    std::weak_ptr<RecorderUpdates*> self = self_;
    changes_ = model->onChange([this, self] {
        loop_.post([self] {
            if (auto updates = self.lock()) (*updates)->relaunchIfAllowed();
        });
    });
}

void RecorderUpdates::relaunchIfAllowed() {
    auto model = model_.lock();
    if (!model || !model->canRelaunch() || !relaunch_) return;
    // Emptied before the call, so that the callback runs once even if it leads back here.
    auto relaunch = std::exchange(relaunch_, nullptr);
    relaunch();
}

void RecorderUpdates::check() {
    auto model = model_.lock();
    if (model && model->canRelaunch() && updater_) updater_->checkNow();
}

bool RecorderUpdates::postponeRelaunch(std::function<void()> relaunch) {
    auto model = model_.lock();
    // With no model, or an idle one, nothing is stored. A later postponement replaces an earlier
    // one.
    if (!model || model->canRelaunch()) return false;
    relaunch_ = std::move(relaunch);
    return true;
}

}  // namespace recorder
