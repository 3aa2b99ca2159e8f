/*
 * Turns speech heard during a recorded call into live captions and answer cards. liveStretch()
 * wraps a stretch as WAV and offers it to captions_, which hands back what may go now.
 * sendStretch() awaits the server, gives the outcome to captions_, and spawns itself again for any
 * stretch it gets in return. The client's words are also matched against the answer cards. All
 * this needs captions_ and activeCall_, which start() sets and stop() clears, so both are checked
 * again after the wait.
 */
#include <cstring>

#include "analysis_client/backend.h"
#include "capture/sound/audio_track_writer.h"
#include "controller/recorder_model.h"
#include "controller/user_text.h"
#include "model/errors.h"

namespace recorder {

namespace {
constexpr const char* liveCaptionsKey = "liveCaptions";
constexpr const char* answerCardsKey = "answerCards";
constexpr int trackRate = 16000;

// Samples go out low byte first, as WAV requires, whatever the machine's byte order: -2 becomes
// 0xfffe, written as fe then ff.
std::string wavOf(const std::vector<std::int16_t>& samples) {
    const auto header = AudioTrackWriter::header(static_cast<std::int64_t>(samples.size()));
    std::string wav(header.begin(), header.end());
    for (auto sample : samples) {
        const auto bits = static_cast<std::uint16_t>(sample);
        wav.push_back(static_cast<char>(bits & 0xff));
        wav.push_back(static_cast<char>(bits >> 8));
    }
    return wav;
}
}  // namespace

void RecorderModel::readLivePreferences() {
    liveCaptions_ = services_.preferences.boolean(liveCaptionsKey).value_or(false);
    const auto stored = services_.preferences.text(answerCardsKey);
    // Only an absent key brings the example cards; stored text that cannot be decoded leaves the
    // list empty instead.
    if (!stored) {
        answerCards_ = exampleCards();
        return;
    }
    if (auto cards = decodeCards(*stored)) {
        answerCards_ = std::move(*cards);
        return;
    }
    // The unreadable text stays in the preferences until setAnswerCards() overwrites it.
    answerCards_.clear();
    setNotice("Les cartes de réponse enregistrées sont illisibles : il n’y en a plus. Recrée-les dans Réglages.");
}

void RecorderModel::setLiveCaptions(bool on) {
    publish(liveCaptions_, on);
    services_.preferences.setBoolean(liveCaptionsKey, on);
    if (on) publish(liveStatus_, std::string());
}

void RecorderModel::setAnswerCards(std::vector<AnswerCard> cards) {
    services_.preferences.setText(answerCardsKey, encodeCards(cards));
    publish(answerCards_, std::move(cards));
}

void RecorderModel::closeAnswerCard() { publish(shownCard_, std::optional<AnswerCard>()); }

// The capture's speech, on the loop: sent at once, or kept to go next.
void RecorderModel::liveStretch(Side side, SpeechGate::Stretch stretch) {
    if (!captions_ || !activeCall_) return;
    // Before both tracks have begun, the first to begin is the time line's start.
    const auto placed = activeCall_->offsets.find(std::string(text(side)));
    const auto offset = placed == activeCall_->offsets.end() ? 0 : placed->second;
    // The start counts samples: 24000 gives 1500 ms, so with an offset of 200 the stretch is
    // placed at 1700 ms.
    LiveCaptions::Stretch ready{offset + stretch.start * 1000 / trackRate, wavOf(stretch.samples)};
    if (auto now = captions_->offer(side, std::move(ready))) spawn(services_.loop, sendStretch(side, std::move(*now)));
}

Task<void> RecorderModel::sendStretch(Side side, LiveCaptions::Stretch stretch) {
    std::weak_ptr<RecorderModel*> self = self_;
    const auto call = activeCall_ ? std::optional(activeCall_->id) : std::nullopt;
    // Outer empty: the request threw. Inner empty: the server has no captions. Otherwise: the
    // segments heard, possibly none.
    std::optional<std::optional<std::vector<Transcript::Segment>>> heard;
    try {
        Backend backend(services_.loop, config_, services_.bundle, services_.serverLimits);
        heard = co_await backend.live(side, stretch.atMs, std::move(stretch.wav));
    } catch (const std::exception&) {
        // A caption lost is not worth a word: the next stretch tries again.
    }
    auto model = self.lock();
    // The model may be gone, or another call begun, since the wait started. The model test comes
    // first because the others read its members.
    if (!model || !captions_ || !activeCall_ || activeCall_->id != call) co_return;
    if (heard && !*heard) {
        // An older server: no captions for this call, and Réglages says why.
        changed_.emit();
        captions_.reset();
        publish(liveStatus_, std::string("Le serveur d’analyse ne propose pas les sous-titres en direct : "
                                         "mets-le à jour pour les avoir pendant l’appel."));
        co_return;
    }
    changed_.emit();
    auto next = heard ? captions_->answered(side, **heard) : captions_->failed(side);
    if (heard && side == Side::client) {
        std::string said;
        for (const auto& segment : **heard) said += segment.text + " ";
        // Without a match, the card already shown stays.
        if (auto card = cardFor(answerCards_, foldedWords(said))) publish(shownCard_, std::optional(*card));
    }
    if (next) spawn(services_.loop, sendStretch(side, std::move(*next)));
}

}  // namespace recorder
