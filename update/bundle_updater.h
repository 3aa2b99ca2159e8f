#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "async/main_loop.h"
#include "async/task.h"
#include "controller/updater.h"
#include "update/https_fetch.h"
#include "update/update_feed.h"
#include "update/update_dialogs.h"

namespace recorder {

// Keeps an installed bundle current. The bundle's information file names the
// feed and the key that signs the archives. A newer release is offered to the
// user, downloaded beside the bundle, checked against its signature before
// anything is unpacked, and swapped in whole; the delegate then decides when
// the application relaunches. A failure leaves the installed bundle as it was.
class BundleUpdater final : public Updater {
public:
    struct Settings {
        std::filesystem::path bundleRoot;
        HttpsOptions https;
        std::chrono::milliseconds firstCheck = std::chrono::minutes(2);
        std::chrono::milliseconds checkInterval = std::chrono::hours(24);
    };

    // relaunch ends the application and starts the installed release.
    BundleUpdater(MainLoop& loop, UpdateDialogs& dialogs, Settings settings, std::function<void()> relaunch);
    ~BundleUpdater() override;

    // Checks now and then on its own; such checks speak only when there is a release to offer.
    void start(UpdaterDelegate& delegate) override;
    void checkNow() override;

    // One whole check. One runs at a time: a check asked for meanwhile is dropped.
    Task<void> check(bool askedByUser);

private:
    Task<void> install(UpdateFeed feed, std::string publicKey);
    void scheduleCheck(std::chrono::milliseconds delay);

    MainLoop& loop_;
    UpdateDialogs& dialogs_;
    Settings settings_;
    std::function<void()> relaunch_;
    UpdaterDelegate* delegate_ = nullptr;
    MainLoop::TimerId timer_ = 0;
    bool checking_ = false;
};

}  // namespace recorder
