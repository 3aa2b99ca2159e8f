/*
 * Takes a recorded call through transcription and then coaching, saving it after each step so its
 * phase and results are kept. The coroutine works on a copy of the call and, after each wait for
 * the server, takes the listed call afresh before changing it. An exception from either step, or
 * from a save between them, ends in one place that marks the call failed with a readable message.
 */
#include <algorithm>

#include "analysis_client/backend.h"
#include "controller/recorder_model.h"
#include "model/errors.h"

namespace recorder {

namespace {
constexpr const char* noSpeech = "Aucune parole reconnue. Vérifie les pistes audio.";
}

// Falls back to the copy when the call is no longer listed.
Call RecorderModel::current(const Call& copy) const {
    auto entry = std::find_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.id == copy.id; });
    return entry != calls_.end() ? *entry : copy;
}

Task<void> RecorderModel::analyze(Uuid id) {
    if (analysisDue_ == id) {
        changed_.emit();
        analysisDue_.reset();
    }
    if (!store_) co_return;
    auto entry = std::find_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.id == id; });
    if (entry == calls_.end()) co_return;
    Call call = *entry;
    if (call.insights || analyzing_.contains(id) || (activeCall_ && activeCall_->id == id)) co_return;

    changed_.emit();
    // While the id is in this set, a second analysis returns early and remove() refuses the call.
    analyzing_.insert(id);
    // The settings of this moment serve the whole analysis.
    Backend backend(services_.loop, config_, services_.bundle, services_.serverLimits);
    const CallStore store = *store_;
    std::exception_ptr failure;

    try {
        Transcript transcript;
        if (call.transcript && !call.transcript->segments.empty()) {
            // A call whose coaching failed is coached again without a new upload.
            transcript = *call.transcript;
        } else {
            call.phase = Call::Phase::transcribing;
            call.error.reset();
            persist(call);
            transcript = co_await backend.transcribe(call, store);
        }

        // A rename made during the upload is in the list but not in the old copy, which would undo
        // it when saved.
        call = current(call);
        call.transcript = transcript;
        call.phase = Call::Phase::coaching;
        call.error.reset();
        persist(call);
        // The empty transcript is already saved; since it has no segments, a later analysis
        // transcribes again.
        if (transcript.segments.empty()) throw RecorderError(noSpeech);

        Insights insights = co_await backend.coach(transcript);
        call = current(call);
        call.insights = insights;
        call.phase = Call::Phase::ready;
        persist(call);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        call = current(call);
        call.phase = Call::Phase::failed;
        call.error = describe(failure);
        try {
            persist(call);
        } catch (const std::exception&) {
            // The call keeps the state of its last successful save.
        }
    }
    changed_.emit();
    analyzing_.erase(id);
}

}  // namespace recorder
