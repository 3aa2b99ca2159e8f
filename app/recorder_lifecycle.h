#pragma once

#include <memory>

#include "controller/recorder_model.h"

namespace recorder {

// Refuses to quit while a call is recorded or analysed, and says why on the notice line.
class RecorderLifecycle {
public:
    // Set once the window has been shown; held weakly.
    void setModel(const std::shared_ptr<RecorderModel>& model) { model_ = model; }

    // True: quit now. False: the request is cancelled.
    bool shouldTerminate() {
        auto model = model_.lock();
        if (!model || model->canRelaunch()) return true;
        model->setNotice("Attends la fin de l’enregistrement ou de l’analyse avant de quitter.");
        return false;
    }

private:
    std::weak_ptr<RecorderModel> model_;
};

}  // namespace recorder
