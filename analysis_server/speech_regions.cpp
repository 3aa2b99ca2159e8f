/*
 * Finds where a track holds speech and cuts stretches that are too long for one request.
 * speechRegions measures every frame first, because its threshold depends on the whole track, then
 * groups loud frames and converts them to padded sample ranges. splitLongRegions measures again,
 * but only the frames near a limit, to place its cuts. Frame indexes count 20 ms steps from the
 * start of the track; only the returned ranges are in samples.
 */
#include "analysis_server/speech_regions.h"

#include <algorithm>
#include <cmath>

namespace recorder {
namespace {

constexpr std::size_t frameLength = trackRate / 50;  // 20 ms
constexpr double aboveFloorDb = 12.0;
constexpr double quietestLoudDb = -55.0;
// A track with hardly any silence has its floor in its sound: past this level a frame is loud anyway.
constexpr double surelyLoudDb = -30.0;
constexpr std::size_t hangoverFrames = 20;  // 400 ms
constexpr std::size_t paddingFrames = 5;    // 100 ms
constexpr std::size_t shortestLoudFrames = 5;

double frameLevel(const PcmTrack& track, std::size_t frame) {
    const std::size_t start = frame * frameLength;
    const std::size_t end = std::min(track.frames(), start + frameLength);
    std::int64_t energy = 0;
    for (std::size_t i = start; i < end; ++i) {
        const std::int32_t s = track[i];
        // The square of a 16-bit sample is at most 2^30, so it fits in 32 bits; the sum needs the
        // 64.
        energy += s * s;
    }
    // Divided by the samples actually read, so a short last frame is not measured as quieter than
    // it is.
    const double mean = end > start ? double(energy) / double(end - start) / (32768.0 * 32768.0) : 0;
    // The small term keeps the logarithm finite: pure silence measures -120 dB.
    return 10.0 * std::log10(mean + 1e-12);
}

// About 20 s of audio: what is read of a track stays resident no longer than this.
constexpr std::size_t framesReadAtOnce = 1024;

std::vector<double> frameLevels(const PcmTrack& track) {
    const std::size_t frames = (track.frames() + frameLength - 1) / frameLength;
    std::vector<double> levels(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        levels[f] = frameLevel(track, f);
        if ((f + 1) % framesReadAtOnce == 0) track.readDone((f + 1 - framesReadAtOnce) * frameLength, (f + 1) * frameLength);
    }
    // Hands back the tail after the last full batch: with 2500 frames, those from 2048 on. When
    // nothing is left the range is empty or reversed, and readDone ignores it.
    track.readDone(frames / framesReadAtOnce * framesReadAtOnce * frameLength, track.frames());
    return levels;
}

}  // namespace

std::vector<SampleRange> speechRegions(const PcmTrack& track) {
    const auto levels = frameLevels(track);
    if (levels.empty()) return {};
    auto sorted = levels;
    auto tenth = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10);
    // Works on a copy because nth_element reorders, and the scan below needs the levels in time
    // order.
    std::nth_element(sorted.begin(), tenth, sorted.end());
    // A floor of -60 dB gives a threshold of -48; a floor of -90 would give -78 and is raised to
    // -55; a floor of -20 would give -8 and is lowered to -30.
    const double threshold = std::clamp(*tenth + aboveFloorDb, quietestLoudDb, surelyLoudDb);

    struct FrameRegion {
        std::size_t first, last, loud;
    };
    std::vector<FrameRegion> found;
    bool open = false;
    FrameRegion current{};
    for (std::size_t f = 0; f < levels.size(); ++f) {
        if (levels[f] < threshold) {
            // With the last loud frame at 100, the region is still open at 120 and closes at 121.
            // Its end stays at the last loud frame, so the hangover itself is not part of it.
            if (open && f - current.last > hangoverFrames) {
                found.push_back(current);
                open = false;
            }
            continue;
        }
        if (!open) current = FrameRegion{f, f, 0}, open = true;
        current.last = f;
        ++current.loud;
    }
    if (open) found.push_back(current);

    std::vector<SampleRange> regions;
    for (const auto& r : found) {
        // Counts loud frames, not the span: scattered clicks within one region do not add up their
        // pauses.
        if (r.loud < shortestLoudFrames) continue;
        const std::size_t first = r.first > paddingFrames ? r.first - paddingFrames : 0;
        // Loud frames 100 to 150 become frames 95 to 160, so samples 30400 to 51520 once the end
        // is made exclusive.
        const std::size_t last = r.last + 2 * paddingFrames;
        SampleRange range{first * frameLength, std::min(track.frames(), (last + 1) * frameLength)};
        if (!regions.empty() && range.start <= regions.back().end) regions.back().end = std::max(regions.back().end, range.end);
        else regions.push_back(range);
    }
    return regions;
}

std::vector<SampleRange> splitLongRegions(const PcmTrack& track, std::vector<SampleRange> regions, std::size_t longest) {
    std::vector<SampleRange> pieces;
    for (auto region : regions) {
        while (region.length() > longest) {
            const std::size_t limit = region.start + longest;
            // Stays at the limit when no whole frame fits in the searched stretch.
            std::size_t cut = limit;
            double quietest = 1e9;
            // Rounded up to the track's frame grid. From sample 0 with a limit of 9,600,000, the
            // search covers frames 22500 to 29999.
            const std::size_t from = (region.start + longest * 3 / 4 + frameLength - 1) / frameLength;
            for (std::size_t f = from; (f + 1) * frameLength <= limit; ++f) {
                const double level = frameLevel(track, f);
                // The cut falls at the start of the quietest frame, and the earliest wins a tie.
                // No sample is dropped: the next piece starts at the cut.
                if (level < quietest) quietest = level, cut = f * frameLength;
            }
            if (cut <= region.start) cut = limit;
            pieces.push_back({region.start, cut});
            region.start = cut;
        }
        if (region.length() > 0) pieces.push_back(region);
    }
    return pieces;
}

}  // namespace recorder
