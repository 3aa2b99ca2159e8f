/*
 * Turns what was heard on each side into one conversation, or throws when neither side was heard.
 * Each side is first put in order in its own track's time, then shifted by its offset, and only
 * then are the sides interleaved and numbered. One heard side is enough for a result; the other is
 * then reported as missing or failed.
 */
#include "analysis_server/transcript_merge.h"

#include <algorithm>

#include "analysis_server/answer_error.h"

namespace recorder {
namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Engines may answer segments out of order or overlapping: put them in order and
// start each where the previous one ended.
std::vector<TrackSegment> tidied(std::vector<TrackSegment> segments) {
    // Stable, so segments with equal starts keep the engine's order.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TrackSegment& a, const TrackSegment& b) { return a.startMs < b.startMs; });
    std::vector<TrackSegment> out;
    for (auto& s : segments) {
        s.text = trimmed(s.text);
        if (s.text.empty()) continue;
        s.startMs = std::max<std::int64_t>(s.startMs, 0);
        // After 0–1000 ms, a segment at 800–1500 becomes 1000–1500. One at 200–600 becomes
        // 1000–1000: it loses its duration but keeps its text.
        if (!out.empty()) s.startMs = std::max(s.startMs, out.back().endMs);
        s.endMs = std::max(s.endMs, s.startMs);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

Transcript mergeTranscript(const std::map<Side, SideHearing>& sides, const std::map<Side, std::int64_t>& offsets) {
    Transcript transcript;
    std::vector<Side> failed;
    std::vector<std::string> failures;
    bool heard = false;
    for (Side side : allSides) {
        auto it = sides.find(side);
        if (it == sides.end() || it->second.state == SideHearing::State::absent) {
            transcript.missing.push_back(side);
            continue;
        }
        if (it->second.state == SideHearing::State::failed) {
            failed.push_back(side);
            failures.push_back(it->second.failure);
            continue;
        }
        // Set even when there are no segments, so a silent track gives an empty transcript rather
        // than an error.
        heard = true;
        auto offset = offsets.count(side) ? offsets.at(side) : 0;
        for (auto& s : tidied(it->second.segments))
            transcript.segments.push_back({0, side, s.startMs + offset, s.endMs + offset, std::move(s.text)});
    }
    if (!heard) {
        std::string message = "Le moteur de transcription a échoué";
        // A reason already present in the message is not repeated, as when both sides fail alike.
        // With both sides absent, the message carries no reason.
        for (const auto& f : failures)
            if (message.find(f) == std::string::npos) message += " · " + f;
        throw AnswerError(502, message);
    }
    // Overlaps between the two sides are kept, since people talk over each other; at equal starts
    // the closer comes first.
    std::stable_sort(transcript.segments.begin(), transcript.segments.end(),
                     [](const Transcript::Segment& a, const Transcript::Segment& b) {
                         if (a.startMs != b.startMs) return a.startMs < b.startMs;
                         return a.side == Side::closer && b.side == Side::client;
                     });
    // Numbered after the sort, so ids follow the final order; until here each id is 0.
    std::int64_t id = 1;
    for (auto& s : transcript.segments) s.id = id++;
    if (!failed.empty()) transcript.failed = failed;
    return transcript;
}

}  // namespace recorder
