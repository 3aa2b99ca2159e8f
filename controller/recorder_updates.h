#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "async/main_loop.h"
#include "async/signal.h"
#include "controller/updater.h"

namespace recorder {

class RecorderModel;

// Keeps the application current without ever checking on the user's request
// or relaunching while a call is recorded or analysed: a relaunch asked for
// then waits for the first moment the work is over. Inert without an update feed.
class RecorderUpdates final : public UpdaterDelegate {
public:
    using MakeUpdater = std::function<std::unique_ptr<Updater>()>;

    // feedConfigured: the bundle names an update feed. makeUpdater builds the real updater on attach.
    RecorderUpdates(MainLoop& loop, bool feedConfigured, MakeUpdater makeUpdater);

    bool enabled() const { return enabled_; }

    // Starts the updater with the model to watch; only the first attach counts.
    void attach(const std::shared_ptr<RecorderModel>& model);
    // A check asked for by the user: only while nothing is recorded or analysed.
    void check();

    bool postponeRelaunch(std::function<void()> relaunch) override;

private:
    void relaunchIfAllowed();

    MainLoop& loop_;
    const bool enabled_;
    MakeUpdater makeUpdater_;
    std::weak_ptr<RecorderModel> model_;
    std::unique_ptr<Updater> updater_;
    Signal::Subscription changes_;
    std::function<void()> relaunch_;
    std::shared_ptr<RecorderUpdates*> self_ = std::make_shared<RecorderUpdates*>(this);
};

}  // namespace recorder
