#include "analysis_server/echo_removal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace recorder {
namespace {

constexpr std::size_t step = 64;  // 4 ms
constexpr std::size_t longestDelaySteps = trackRate / 2 / step;
constexpr std::size_t searchedFrames = 10 * 60 * trackRate;
// Two people's turns alone stay under 0.08; an echo 20 dB down gives 0.2.
constexpr double echoContrast = 0.12;
// The envelope's peak lies up to 40 ms past the direct sound, into the room's tail.
constexpr std::size_t leadFrames = trackRate * 60 / 1000;
constexpr std::size_t outBlock = 32 * EchoCanceller::frame;
// The canceller hears the call's start once before, so that its filter has
// converged when the client's first words come back.
constexpr std::size_t warmUpFrames = 20 * trackRate;

// Log energy of the step of track starting at frame `start` (possibly outside it).
float stepLevel(const PcmTrack& track, std::int64_t start) {
    double energy = 0;
    for (std::int64_t i = std::max<std::int64_t>(start, 0);
         i < std::min<std::int64_t>(start + std::int64_t(step), std::int64_t(track.frames())); ++i) {
        const double s = track[std::size_t(i)];
        energy += s * s;
    }
    return float(std::log10(1.0 + energy / step));
}

// Over the steps where the client speaks: the closer's own turns say nothing of an echo.
double correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t lag, float loud) {
    // a[i] against b[i + longest - lag]: b starts longestDelaySteps earlier.
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    std::size_t n = 0;
    const std::size_t from = longestDelaySteps - lag;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i + from];
        if (y < loud) continue;
        ++n;
        sa += x, sb += y, saa += x * x, sbb += y * y, sab += x * y;
    }
    if (n < 2) return 0;
    const double varA = saa - sa * sa / double(n), varB = sbb - sb * sb / double(n);
    if (!(varA > 0) || !(varB > 0)) return 0;
    return (sab - sa * sb / double(n)) / std::sqrt(varA * varB);
}

}  // namespace

bool EchoPath::heard() const { return contrast >= echoContrast; }

EchoPath findEchoPath(const PcmTrack& closer, const PcmTrack& client, std::int64_t closerOffsetMs,
                      std::int64_t clientOffsetMs) {
    EchoPath path;
    path.shift = (closerOffsetMs - clientOffsetMs) * trackRate / 1000;
    const std::size_t steps = std::min(closer.frames(), searchedFrames) / step;
    if (steps < 2 * longestDelaySteps || client.frames() == 0) return path;
    std::vector<float> near(steps), far(steps + longestDelaySteps);
    for (std::size_t i = 0; i < steps; ++i) near[i] = stepLevel(closer, std::int64_t(i * step));
    for (std::size_t i = 0; i < far.size(); ++i)
        far[i] = stepLevel(client, std::int64_t(i * step) - std::int64_t(longestDelaySteps * step) + path.shift);
    // The client speaks where its level is 12 dB above its floor (its 10th percentile).
    auto sortedFar = far;
    std::nth_element(sortedFar.begin(), sortedFar.begin() + std::ptrdiff_t(far.size() / 10), sortedFar.end());
    const float loud = sortedFar[far.size() / 10] + 1.2f;
    std::vector<double> byLag(longestDelaySteps + 1);
    for (std::size_t lag = 0; lag <= longestDelaySteps; ++lag) byLag[lag] = correlation(near, far, lag, loud);

    const auto peak = std::max_element(byLag.begin(), byLag.end());
    path.delay = std::size_t(peak - byLag.begin()) * step;
    auto sorted = byLag;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    path.contrast = *peak - sorted[sorted.size() / 2];
    return path;
}

namespace {

std::int64_t farStart(const EchoPath& path) {
    return path.shift - std::int64_t(path.delay > leadFrames ? path.delay - leadFrames : 0);
}

// The closer's frame at `at` and the client's sound that reaches it, through the canceller.
void cancelFrame(const PcmTrack& closer, const PcmTrack& client, std::int64_t lead, std::size_t at, EchoCanceller& canceller,
                 std::vector<std::int16_t>& cleaned) {
    constexpr std::size_t frame = EchoCanceller::frame;
    std::array<std::int16_t, frame> far{};
    const std::size_t first = cleaned.size();
    closer.copy(at, at + frame, cleaned);
    const std::int64_t from = std::int64_t(at) + lead;
    for (std::size_t i = 0; i < frame; ++i) {
        const std::int64_t j = from + std::int64_t(i);
        far[i] = j >= 0 && j < std::int64_t(client.frames()) ? client[std::size_t(j)] : 0;
    }
    canceller.cancel(far, std::span<std::int16_t, frame>(cleaned.data() + first, frame));
}

}  // namespace

void removeEcho(const PcmTrack& closer, const PcmTrack& client, const EchoPath& path, EchoCanceller& canceller,
                const std::function<void(std::span<const std::int16_t>)>& out) {
    constexpr std::size_t frame = EchoCanceller::frame;
    const std::int64_t lead = farStart(path);
    std::vector<std::int16_t> cleaned;
    cleaned.reserve(outBlock);
    const std::size_t whole = closer.frames() / frame * frame;
    for (std::size_t at = 0; at < std::min(whole, warmUpFrames); at += frame) {
        cancelFrame(closer, client, lead, at, canceller, cleaned);
        cleaned.clear();
    }
    for (std::size_t at = 0; at < whole; at += frame) {
        cancelFrame(closer, client, lead, at, canceller, cleaned);
        if (cleaned.size() >= outBlock) {
            out(cleaned);
            cleaned.clear();
        }
    }
    closer.copy(whole, closer.frames(), cleaned);
    if (!cleaned.empty()) out(cleaned);
}

}  // namespace recorder
