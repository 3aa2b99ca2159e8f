#pragma once

#include <functional>

namespace recorder {

// Asked by the updater once a new version is installed: may the application
// relaunch now? Answering true keeps `relaunch` to be called later.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual bool postponeRelaunch(std::function<void()> relaunch) = 0;
};

// The software-update machinery: reads the feed, installs, relaunches.
class Updater {
public:
    virtual ~Updater() = default;
    // Starts checking on its own schedule, reporting to the delegate.
    virtual void start(UpdaterDelegate& delegate) = 0;
    // A check the user asked for.
    virtual void checkNow() = 0;
};

}  // namespace recorder
