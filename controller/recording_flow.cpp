/*
 * Carries a call from the start of capture to the launch of its analysis. start() stores the call,
 * opens a CaptureSession and arms the two-hour limit; stop() closes the session, completes the
 * call, saves it and spawns analyze(). phase_ guards both: it is changed before the first wait, so
 * a second request made meanwhile returns at once. Callbacks of the session are posted to the loop
 * with a weak handle on the model, and the work they lead to checks the phase or activeCall_
 * before changing anything.
 */
#include <algorithm>
#include <chrono>

#include "async/awaitables.h"
#include "controller/recorder_model.h"
#include "model/errors.h"

namespace recorder {

namespace {
constexpr const char* noTarget = "Choisis l’application d’appel. Ouvre WhatsApp, puis actualise la liste si nécessaire.";
// The text spells out the duration, so it must change together with captureLimit.
constexpr const char* limitReached = "Durée maximale de deux heures atteinte.";
constexpr auto captureLimit = std::chrono::hours(2);
}  // namespace

Task<void> RecorderModel::start() {
    if (phase_ != CapturePhase::idle || !store_) co_return;
    auto target = std::find_if(targets_.begin(), targets_.end(),
                               [&](const Target& t) { return targetID_ && t.id == *targetID_; });
    if (target == targets_.end()) {
        setNotice(noTarget);
        co_return;
    }
    // Copied because refreshInputs() can replace targets_ while this coroutine waits, which would
    // leave the iterator dangling.
    const Target chosen = *target;

    publish(phase_, CapturePhase::starting);
    detectCalls();
    setNotice("");
    publish(levels_, Levels{});
    Call call = Call::create(chosen.name);
    call.startedAt = services_.now();
    bool stored = false;
    std::unique_ptr<CaptureSession> session;
    std::exception_ptr failure;

    try {
        co_await services_.permissions.verify();
        // Stored before capture begins, so a process that dies while recording leaves an entry on
        // disk. The flag below tells failStart() that there is an entry to close.
        persist(call);
        stored = true;
        setSelected(call.id);

        // The session's callbacks come from capture threads; their effects belong to the loop.
        MainLoop& loop = services_.loop;
        std::weak_ptr<RecorderModel*> self = self_;
        auto onInterrupt = [&loop, self](std::string reason) {
            loop.post([&loop, self, reason] {
                if (auto model = self.lock()) spawn(loop, (*model)->stop(reason));
            });
        };
        auto onLevels = [&loop, self](double closer, double client) {
            loop.post([self, closer, client] {
                auto model = self.lock();
                // Levels still queued when stop() has left the recording phase are dropped here.
                if (model && (*model)->phase_ == CapturePhase::recording)
                    (*model)->publish((*model)->levels_, Levels{closer, client});
            });
        };
        // Kept on disk at once, so that a call cut short by a crash stays aligned.
        auto onOffsets = [&loop, self, id = call.id](CaptureSession::Offsets offsets) {
            loop.post([self, id, offsets] {
                if (auto model = self.lock()) (*model)->keepOffsets(id, offsets);
            });
        };
        session = std::make_unique<CaptureSession>(loop, services_.capture, call, *store_, onInterrupt, onLevels,
                                                   onOffsets);
        // Stretches that reach the loop before captions_ and activeCall_ are set below are dropped
        // by liveStretch().
        if (liveCaptions_ && !config_.endpoint.empty())
            session->listenToSpeech([&loop, self](Side side, SpeechGate::Stretch stretch) {
                loop.post([self, side, stretch = std::move(stretch)]() mutable {
                    if (auto model = self.lock()) (*model)->liveStretch(side, std::move(stretch));
                });
            });

        std::optional<std::filesystem::path> movie;
        if (recordVideo_) movie = store_->directory(call.id) / "visio.mp4";
        // The exception is kept and handled after the block because C++ forbids co_await inside a
        // catch handler, and the session's stop must be awaited.
        try {
            co_await session->start(chosen.id, microphoneID_, movie);
        } catch (...) {
            failure = std::current_exception();
        }
        // A session that did not start still closes whatever it had opened.
        if (failure) co_await session->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        failStart(call, stored, describe(failure));
        detectCalls();
        co_return;
    }

    call.startedAt = services_.now();  // the moment capture actually began
    // The call and the session are in place before the phase says recording, since stop() needs
    // all three and would otherwise do nothing.
    activeCall_ = call;
    session_ = std::move(session);
    if (liveCaptions_ && !config_.endpoint.empty()) {
        changed_.emit();
        captions_.emplace();
    }
    publish(phase_, CapturePhase::recording);
    detectCalls();
    // Remembered only after a successful start, so choices that failed to record do not replace
    // the stored ones.
    services_.preferences.setText("microphoneID", microphoneID_);
    services_.preferences.setBoolean("recordVideo", recordVideo_);
    captureLimit_.emplace();
    spawn(services_.loop, limitCapture(captureLimit_->get_token()));
}

void RecorderModel::keepOffsets(const Uuid& id, const CaptureSession::Offsets& offsets) {
    // Offsets for another call, or arriving before activeCall_ is set, are ignored; stop() takes
    // the final ones from the session's result.
    if (!activeCall_ || activeCall_->id != id) return;
    activeCall_->offsets = offsets;
    // Starts from the entry in calls_, so that changes made to it during the recording are not
    // undone by this save.
    Call stored = current(*activeCall_);
    stored.offsets = offsets;
    try {
        persist(stored);
    } catch (const std::exception&) {
        // The final save at the stop writes them again.
    }
}

void RecorderModel::failStart(const Call& call, bool stored, const std::string& message) {
    if (stored) {
        auto entry = std::find_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.id == call.id; });
        if (entry != calls_.end()) {
            // Changed as a copy: if the save throws, the listed entry still matches the disk.
            Call kept = *entry;
            kept.phase = Call::Phase::saved;
            kept.warning = message;
            try {
                persist(kept);
            } catch (const std::exception&) {
                // The call stays as stored at start; the notice below says what went wrong.
            }
        }
    }
    publish(phase_, CapturePhase::idle);
    setNotice(message);
}

Task<void> RecorderModel::limitCapture(StopToken cancel) {
    // Cancelled by stop(), or by the model's end: then nothing here touches the model.
    // Awaited into a variable: GCC 12 mis-compiles a co_await inside an if condition.
    bool elapsed = co_await sleepFor(services_.loop, captureLimit, cancel);
    if (!elapsed) co_return;
    co_await stop(limitReached);
}

Task<void> RecorderModel::stop(std::optional<std::string> reason) {
    // The limit, an interruption and the user may all ask for a stop. The first moves the phase
    // on, and later ones return here, so the session is stopped once.
    if (phase_ != CapturePhase::recording || !session_ || !activeCall_) co_return;
    publish(phase_, CapturePhase::stopping);
    detectCalls();
    if (captureLimit_) {
        captureLimit_->request_stop();
        captureLimit_.reset();
    }
    // Taken before the wait, so that the time spent closing the session does not lengthen the
    // call.
    const Date end = services_.now();
    CaptureSession::Result result = co_await session_->stop();

    Call call = *activeCall_;
    auto elapsed = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(end - call.startedAt);
    // Fractions of a millisecond are cut: 90500.7 becomes 90500. A clock set back during the call
    // would give a negative span, stored as 0.
    call.durationMs = elapsed.count() > 0 ? static_cast<std::int64_t>(elapsed.count()) : 0;
    call.offsets = result.offsets;
    std::vector<std::string> lines;
    // The reason comes first, then the session's warnings, one per line. With neither, a warning
    // already on the call is cleared.
    if (reason) lines.push_back(*reason);
    lines.insert(lines.end(), result.warnings.begin(), result.warnings.end());
    if (lines.empty()) {
        call.warning.reset();
    } else {
        std::string joined = lines.front();
        for (std::size_t i = 1; i < lines.size(); ++i) joined += "\n" + lines[i];
        call.warning = joined;
    }
    call.phase = Call::Phase::saved;

    session_.reset();
    activeCall_.reset();
    changed_.emit();
    captions_.reset();
    shownCard_.reset();
    // Busy without a break from the recording to its analysis: an update's relaunch or the
    // session's logout held back until the work ends must not slip in between.
    analysisDue_ = call.id;
    publish(phase_, CapturePhase::idle);
    detectCalls();
    setSelected(call.id);
    try {
        persist(call);
    } catch (const std::exception& error) {
        changed_.emit();
        // No analysis will follow a failed save, so the mark must go or canRelaunch() would stay
        // false.
        analysisDue_.reset();
        setNotice(describe(error));
        co_return;
    }
    spawn(services_.loop, analyze(call.id));
}

RecorderModel::~RecorderModel() {
    // The loop outlives the model, so the pending sleep and the timer are both called off here.
    if (captureLimit_) captureLimit_->request_stop();
    if (callEnd_) services_.loop.cancelTimer(*callEnd_);
}

}  // namespace recorder
