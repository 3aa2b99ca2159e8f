/*
 * Runs the server's analysis work: hearing audio through a transcription engine and drawing
 * insights from a transcript through a chat engine. transcribe splits the upload into tracks,
 * looks for the client's echo in the closer's, hears the sides in parallel and merges them; live
 * does a short extract in one request. coach cuts a long transcript into parts and merges their
 * insights. Engine failures become AnswerError with status 502, except in transcribe, where hear
 * records them in the side's own result.
 */
#include "analysis_server/analysis.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>

#include "analysis_server/answer_error.h"
#include "analysis_server/coaching.h"
#include "analysis_server/engine_answers.h"
#include "analysis_server/received_body.h"
#include "analysis_server/speech_chunks.h"
#include "analysis_server/speech_regions.h"
#include "analysis_server/transcript_merge.h"
#include "analysis_server/upload_layout.h"
#include "analysis_server/wav_track.h"
#include "model/errors.h"

namespace recorder {
namespace {

// Completes a phrase such as "piste du closer" in the messages.
std::string sideName(Side side) { return side == Side::closer ? "du closer" : "du client"; }

// Failures of the engine or the platform are returned as a state rather than thrown, so one side
// can fail while the other is still heard.
SideHearing hear(TranscriptionEngine& engine, const PcmTrack& track, Side side) {
    SideHearing hearing;
    hearing.state = SideHearing::State::heard;
    try {
        auto regions = splitLongRegions(track, speechRegions(track), longestChunk);
        // The search for speech has gone through the whole track, so all its frames are reported
        // as read; each chunk reports its own range again once its WAV is built.
        track.readDone(0, track.frames());
        for (const auto& chunk : speechChunks(regions)) {
            const double seconds = chunk.seconds();
            // The WAV is built inside the callback, when the engine asks for it, while its length
            // is already known and passed beside it.
            const std::string answer = engine.transcribeMade(
                [&] {
                    std::string wav = chunk.wav(track);
                    track.readDone(chunk.regions.front().start, chunk.regions.back().end);
                    return wav;
                },
                seconds);
            for (const auto& heard : readTranscription(answer)) {
                if (heardNoSpeech(heard)) continue;
                // Engines can give times past the end of the audio. In a chunk of 12 seconds, 11.5
                // to 12.4 becomes 11.5 to 12, and 12.3 to 12.6 shrinks to 12 to 12, so the start
                // never passes the end.
                const double end = std::min(heard.end, seconds);
                hearing.segments.push_back(
                    {chunk.startInTrackMs(std::min(heard.start, end)), chunk.endInTrackMs(end), heard.text});
            }
        }
    } catch (const EngineFailure& failure) {
        hearing.state = SideHearing::State::failed;
        // Segments from earlier chunks are dropped, so a failed side carries no partial text.
        hearing.segments.clear();
        hearing.failure = "piste " + sideName(side) + " : " + failure.what();
    } catch (const PlatformError& failure) {
        hearing.state = SideHearing::State::failed;
        hearing.segments.clear();
        hearing.failure = "piste " + sideName(side) + " : " + failure.what();
    }
    return hearing;
}

// The closer's track without the client's echo, kept in an unnamed file rather
// than in memory (a call may last two hours); nothing when it cannot be made.
std::unique_ptr<ReceivedBody> withoutEcho(const PcmTrack& closer, const PcmTrack& client, const EchoPath& path,
                                          const EchoCancellerMaker& maker) {
    try {
        auto cleaned = std::make_unique<ReceivedBody>();
        auto canceller = maker();
        std::vector<char> bytes;
        removeEcho(closer, client, path, *canceller, [&](std::span<const std::int16_t> samples) {
            // Samples are written low byte first, whatever the machine's own order: -2 is 0xFFFE
            // and becomes FE FF. The buffer is reused from one block to the next.
            bytes.resize(2 * samples.size());
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const auto v = static_cast<std::uint16_t>(samples[i]);
                bytes[2 * i] = static_cast<char>(v & 0xff);
                bytes[2 * i + 1] = static_cast<char>(v >> 8);
            }
            cleaned->append(bytes.data(), bytes.size());
        });
        // Called here so that an exception from it falls under the handlers below; the later call
        // in transcribe has no such fallback.
        cleaned->bytes();
        return cleaned;
    } catch (const RecorderError&) {
        // The track is heard as it came: a call is never lost to its cleaning.
        return nullptr;
    } catch (const PlatformError&) {
        return nullptr;
    }
}

}  // namespace

std::vector<Transcript::Segment> Analysis::live(std::span<const unsigned char> wav, Side side, std::int64_t atMs) {
    if (!transcription_) throw AnswerError(503, "Aucun moteur de transcription n’est réglé sur le serveur d’analyse.");
    const PcmTrack track = readWavTrack(wav, "de l’extrait");
    const double seconds = double(track.frames()) / trackRate;
    if (seconds > longestLiveSeconds) throw AnswerError(413, "Un extrait en direct dure au plus 30 secondes.");
    std::vector<Transcript::Segment> segments;
    // An extract without samples gives an empty list, and the engine is not asked.
    if (track.frames() == 0) return segments;
    std::vector<std::int16_t> samples;
    track.copy(0, track.frames(), samples);
    try {
        for (const auto& heard : readTranscription(transcription_->transcribeFirst(wavFile(samples), seconds))) {
            if (heardNoSpeech(heard)) continue;
            const double end = std::min(heard.end, seconds);
            // Numbers run from 1 without gaps, since skipped passages are not counted. With atMs
            // at 12000, speech from 1.25 to 2.5 seconds lands at 13250 to 14500.
            segments.push_back({std::int64_t(segments.size()) + 1, side,
                                atMs + std::llround(1000 * std::min(heard.start, end)), atMs + std::llround(1000 * end),
                                heard.text});
        }
    } catch (const EngineFailure& failure) {
        throw AnswerError(502, failure.what());
    }
    return segments;
}

Transcription Analysis::transcribe(std::span<const unsigned char> body, const std::map<Side, std::int64_t>& offsets,
                                   const PagesRead& pagesRead) {
    // The upload is taken apart before the engine is checked, so an error in it is reported ahead
    // of the 503.
    const UploadLayout layout = uploadLayout(body);
    std::map<Side, PcmTrack> tracks;
    for (Side side : allSides)
        if (auto span = layout.of(side))
            tracks[side] = readWavTrack(body.subspan(span->offset, span->size), sideName(side)).withPagesRead(pagesRead);
    if (!transcription_) throw AnswerError(503, "Aucun moteur de transcription n’est configuré dans serveur.ini.");

    // Stays empty unless both tracks are present and a canceller can be made; hearSide then hears
    // the closer as recorded.
    std::optional<EchoPath> echo;
    if (echo_.setting != EchoSetting::off && echo_.canceller && tracks.count(Side::closer) && tracks.count(Side::client)) {
        // A side without an offset counts as starting at 0.
        auto offset = [&](Side side) { return offsets.count(side) ? offsets.at(side) : 0; };
        auto path = findEchoPath(tracks[Side::closer], tracks[Side::client], offset(Side::closer), offset(Side::client));
        // A headset, or a track with no client in it, is heard untouched.
        if (echo_.setting == EchoSetting::on || path.heard()) echo = path;
        for (const auto& [side, track] : tracks) track.readDone(0, track.frames());
    }
    // Declared before the running tasks, so it outlives them: futures from std::async wait for
    // their task when destroyed, even if an exception leaves this function. Only the closer's task
    // writes it, and it is read here after that task has finished.
    std::unique_ptr<ReceivedBody> cleaned;
    auto hearSide = [&](Side side) {
        const PcmTrack& track = tracks.at(side);
        if (side != Side::closer || !echo) return hear(*transcription_, track, side);
        cleaned = withoutEcho(track, tracks.at(Side::client), *echo, echo_.canceller);
        // When cleaning fails, the closer's original track is heard instead.
        if (!cleaned) return hear(*transcription_, track, side);
        for (const auto& [other, read] : tracks) read.readDone(0, read.frames());
        const auto bytes = cleaned->bytes();
        // The track's callback holds a plain pointer, valid because cleaned keeps the file alive
        // past the hearing. Two bytes make one sample, hence the halved size.
        ReceivedBody* kept = cleaned.get();
        return hear(*transcription_, PcmTrack(bytes.data(), bytes.size() / 2, [kept](auto part) { kept->pagesRead(part); }), side);
    };

    // Both tracks go together: servers that take one request at a time queue them.
    std::map<Side, std::future<SideHearing>> running;
    for (const auto& entry : tracks) running[entry.first] = std::async(std::launch::async, hearSide, entry.first);
    std::map<Side, SideHearing> sides;
    // get waits for the task and rethrows what hear did not catch.
    for (auto& [side, future] : running) sides[side] = future.get();
    // The second value tells whether a cleaned closer's track was made.
    return {mergeTranscript(sides, offsets), cleaned != nullptr};
}

Insights Analysis::askInsights(const CoachingRequest& request, const Transcript& transcript) {
    // A slow local model reads about ten tokens a second.
    const auto work = std::chrono::seconds(request.estimatedTokens() / 10);
    std::string invalid;
    // Only an answer that readInsights rejects is asked for again, with the same request; an
    // engine failure ends the loop at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string answer;
        try {
            answer = chatContent(chat_->complete(request.body(), work));
        } catch (const EngineFailure& failure) {
            throw AnswerError(502, std::string("Le moteur de coaching a échoué · ") + failure.what());
        }
        try {
            return readInsights(answer, transcript);
        } catch (const DecodingError& error) {
            invalid = error.what();
        }
    }
    throw AnswerError(502, "Le moteur de coaching a répondu deux fois hors du format attendu · " + invalid);
}

Insights Analysis::coach(const Transcript& transcript) {
    if (!chat_) throw AnswerError(503, "Aucun moteur de coaching n’est configuré dans serveur.ini.");
    // Nothing was said, so a fixed summary is returned without asking the engine.
    if (transcript.segments.empty()) return Insights{"Aucune parole n’a été entendue pendant cet appel.", {}, {}, {}, {}, {}, {}};
    const auto parts = coachingParts(transcript, contextTokens_);
    // A transcript that fits in one part needs no merging.
    if (parts.size() == 1) return askInsights(partRequest(parts[0], 1, 1), transcript);
    std::vector<Insights> partial;
    // Parts are asked one after another and numbered from 1, and each answer is read against the
    // whole transcript. Three parts make three requests plus the merge, so four in all, or up to
    // eight if each needs its second attempt.
    for (std::size_t i = 0; i < parts.size(); ++i) partial.push_back(askInsights(partRequest(parts[i], i + 1, parts.size()), transcript));
    return askInsights(mergeRequest(partial), transcript);
}

std::map<std::string, bool> Analysis::health() {
    // Both probes run at the same time, so a slow engine does not delay the start of the other's
    // check. A missing engine gives an empty future.
    auto probe = [](auto* engine) { return engine ? std::async(std::launch::async, [engine] { return engine->answers(); }) : std::future<bool>(); };
    auto transcription = probe(transcription_);
    auto coaching = probe(chat_);
    // valid is tested first because get must not be called on an empty future; a missing engine is
    // therefore reported as false.
    return {{"transcription", transcription.valid() && transcription.get()}, {"coaching", coaching.valid() && coaching.get()}};
}

}  // namespace recorder
