/*
 * Runs the update cycle as coroutines on the main loop, handing network and disk work to the
 * background. The timer and checkNow both enter check, which reads the installed bundle's
 * information, fetches the feed, compares versions and asks the user before calling install.
 * install downloads, verifies, unpacks and swaps in that order, then relaunches or lets the
 * delegate postpone it. checking_ keeps two checks from overlapping across their suspension
 * points.
 */
#include "update/bundle_updater.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "async/awaitables.h"
#include "model/atomic_file.h"
#include "model/errors.h"
#include "update/archive_unpack.h"
#include "update/bundle_information.h"
#include "update/bundle_swap.h"
#include "update/ed25519_signature.h"
#include "update/update_feed.h"

namespace recorder {
namespace {

constexpr std::size_t maxFeedSize = 64 * 1024;

// Everything that must hold before a release may be swapped in, checked on the unpacked tree.
void checkUnpacked(const std::filesystem::path& bundle, const Version& announced) {
    auto version = Version::parse(readBundleInformation(informationFile(bundle)).version);
    // The signature covers the archive's bytes, not the version the feed announces. An older
    // signed archive offered as 1.3.0 passes signedBy but is stopped here, because its own
    // information file still says 1.2.0.
    if (!version || *version != announced)
        throw RecorderError("L’archive ne contient pas la version annoncée : rien n’a été installé.");
    const auto program = bundle / "bin" / "recorder-vantilmore";
    if (!isOwnBundle(bundle) || !std::filesystem::is_regular_file(program) || ::access(program.c_str(), X_OK) != 0)
        throw RecorderError("L’archive ne contient pas l’application : rien n’a été installé.");
}

}  // namespace

BundleUpdater::BundleUpdater(MainLoop& loop, UpdateDialogs& dialogs, Settings settings, std::function<void()> relaunch)
    : loop_(loop), dialogs_(dialogs), settings_(std::move(settings)), relaunch_(std::move(relaunch)) {}

BundleUpdater::~BundleUpdater() {
    if (timer_) loop_.cancelTimer(timer_);
}

void BundleUpdater::start(UpdaterDelegate& delegate) {
    delegate_ = &delegate;
    scheduleCheck(settings_.firstCheck);
}

void BundleUpdater::scheduleCheck(std::chrono::milliseconds delay) {
    timer_ = loop_.startTimer(delay, [this] {
        // The timer has fired, so its id is cleared before scheduleCheck stores the next one. The
        // following interval counts from this firing, not from the end of the check.
        timer_ = 0;
        spawn(loop_, check(false));
        scheduleCheck(settings_.checkInterval);
    });
}

void BundleUpdater::checkNow() { spawn(loop_, check(true)); }

Task<void> BundleUpdater::check(bool askedByUser) {
    if (checking_) co_return;
    checking_ = true;
    // Lives outside the try so the catch can tell a failure after the user's consent from one in a
    // silent check.
    bool accepted = false;
    try {
        const auto information = readBundleInformation(informationFile(settings_.bundleRoot));
        const auto current = Version::parse(information.version);
        if (!current || !information.updateFeed || !information.updateKey || !isPublicKey(*information.updateKey))
            throw RecorderError("Les mises à jour ne sont pas configurées correctement.");

        // The address and options are copied into the task, so the background work does not read
        // settings_.
        auto fetching = inBackground(loop_, [url = *information.updateFeed, https = settings_.https] {
            return fetchHttps(url, maxFeedSize, https);
        });
        auto body = co_await fetching;
        const auto feed = parseUpdateFeed(body);
        // Equal and older versions both count as up to date: a feed at 1.1.0 does not downgrade an
        // installed 1.2.0.
        if (feed.version <= *current) {
            if (askedByUser) dialogs_.inform("Recorder Vantilmore est à jour (version " + current->text() + ").");
        } else {
            if (!isOwnBundle(settings_.bundleRoot))
                throw RecorderError("Cette installation de Recorder Vantilmore ne peut pas se mettre à jour elle-même.");
            auto offered = dialogs_.offer(feed.version.text());
            accepted = co_await offered;
            if (accepted) {
                auto installing = install(feed, *information.updateKey);
                co_await installing;
            }
        }
    } catch (const std::exception& error) {
        // Checks of their own stay silent until the user has said yes to an installation.
        if (askedByUser || accepted) dialogs_.inform("La mise à jour n’a pas abouti. " + describe(error));
    }
    checking_ = false;
}

Task<void> BundleUpdater::install(UpdateFeed feed, std::string publicKey) {
    // Used by the download thread only until it answers, so gone as soon as the install ends.
    BundleStaging staging(settings_.bundleRoot);
    // Shared with the dialog's cancel callback and the progress callback, which may hold it beyond
    // this coroutine's frame.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    dialogs_.beginDownload([cancelled] { *cancelled = true; });

    // Progress reaches the dialog through the loop, a step at a time rather than per block.
    auto shown = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto progress = [this, cancelled, shown, total = feed.size](std::uint64_t received) {
        // For 50,000,000 bytes the step is 500,000. The equality test lets the last, possibly
        // smaller, step through; under 100 bytes the step is 0 and every call is shown.
        if (received == total || received - shown->load() >= total / 100) {
            shown->store(received);
            loop_.post([this, received, total] { dialogs_.showProgress(received, total); });
        }
        return !cancelled->load();
    };
    try {
        auto installing = inBackground(loop_, [staging = &staging, feed, publicKey, progress, https = settings_.https] {
            downloadHttps(feed.archive, staging->archive(), feed.size, https, progress);
            // Nothing is unpacked before the signature holds.
            if (!signedBy(readFile(staging->archive()), feed.signature, publicKey))
                throw RecorderError("La signature de l’archive n’est pas valable : rien n’a été installé.");
            unpackArchive(staging->archive(), staging->bundle());
            checkUnpacked(staging->bundle(), feed.version);
            // Comes last because it alone touches the installed bundle; an exception from an
            // earlier step leaves that bundle in place.
            staging->swapIn();
        });
        co_await installing;
    } catch (...) {
        dialogs_.endDownload();
        // The user stopped it: nothing was installed, and nothing needs saying.
        if (cancelled->load()) co_return;
        throw;
    }
    dialogs_.endDownload();

    // Without a delegate, or when it declines, the relaunch happens at once; a true answer leaves
    // the relaunch to the delegate, which was handed the callback.
    if (delegate_ && delegate_->postponeRelaunch(relaunch_)) {
        dialogs_.inform("La version " + feed.version.text() +
                        " est installée. Recorder Vantilmore redémarrera à la fin de l’enregistrement ou de l’analyse.");
        co_return;
    }
    relaunch_();
}

}  // namespace recorder
