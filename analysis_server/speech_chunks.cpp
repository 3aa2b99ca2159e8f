/*
 * Packs speech regions into engine requests, renders each request as audio and converts times in
 * the answer back to the track. speechChunks fixes the grouping; the length, the audio and both
 * time mappings then walk the regions in the same order with the same chunkGap between them. A
 * change to that layout must be made in all of them, or the mapped times drift from the audio.
 */
#include "analysis_server/speech_chunks.h"

#include <algorithm>
#include <cmath>

namespace recorder {
namespace {

std::int64_t milliseconds(std::size_t frame) { return static_cast<std::int64_t>(frame) * 1000 / trackRate; }

std::size_t chunkFrame(double seconds) {
    // Written as a negation so that NaN, like zero and negative times, gives frame 0.
    if (!(seconds > 0)) return 0;
    return static_cast<std::size_t>(std::llround(seconds * trackRate));
}

}  // namespace

std::size_t SpeechChunk::frames() const {
    std::size_t total = 0;
    for (const auto& r : regions) total += r.length();
    // There is one gap fewer than regions; the empty case is apart because size() - 1 would wrap.
    return regions.empty() ? 0 : total + (regions.size() - 1) * chunkGap;
}

std::string SpeechChunk::wav(const PcmTrack& track) const {
    std::string out = wavHeader(frames());
    out.reserve(out.size() + 2 * frames());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (i > 0) out.append(2 * chunkGap, '\0');
        track.appendBytes(regions[i].start, regions[i].end, out);
    }
    return out;
}

std::int64_t SpeechChunk::startInTrackMs(double seconds) const {
    const std::size_t at = chunkFrame(seconds);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::size_t regionEnd = cursor + regions[i].length();
        if (at < regionEnd) return milliseconds(regions[i].start + (at - cursor));
        cursor = regionEnd + chunkGap;
        // With regions [16000, 32000) and [80000, 96000), the gap covers chunk frames 16000 to
        // 24000. A start at 1.2 s is frame 19200, inside it, and moves on to 80000, which is 5000
        // ms.
        if (at < cursor && i + 1 < regions.size()) return milliseconds(regions[i + 1].start);
    }
    return regions.empty() ? 0 : milliseconds(regions.back().end);
}

std::int64_t SpeechChunk::endInTrackMs(double seconds) const {
    const std::size_t at = chunkFrame(seconds);
    std::size_t cursor = 0;
    for (const auto& region : regions) {
        const std::size_t regionEnd = cursor + region.length();
        // The bound is inclusive, unlike in startInTrackMs: an end exactly at 1.0 s in a
        // 16000-frame first region stays at that region's end.
        if (at <= regionEnd) return milliseconds(region.start + (at - cursor));
        cursor = regionEnd + chunkGap;
        if (at < cursor) return milliseconds(region.end);
    }
    return regions.empty() ? 0 : milliseconds(regions.back().end);
}

std::vector<SpeechChunk> speechChunks(const std::vector<SampleRange>& regions, std::size_t longest) {
    std::vector<SpeechChunk> chunks;
    std::size_t filled = 0;
    for (const auto& region : regions) {
        const std::size_t added = region.length() + (filled > 0 ? chunkGap : 0);
        // A region that opens a chunk is not measured against longest, so an oversized one would
        // get an oversized chunk to itself.
        if (chunks.empty() || filled + added > longest) {
            chunks.emplace_back();
            filled = 0;
            chunks.back().regions.push_back(region);
            filled = region.length();
            continue;
        }
        chunks.back().regions.push_back(region);
        filled += added;
    }
    return chunks;
}

}  // namespace recorder
