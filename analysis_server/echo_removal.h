#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "analysis_server/wav_track.h"

namespace recorder {

// [analyse] annulation_echo: auto removes the client's echo from the closer's
// track when the track holds one, oui always, non never.
enum class EchoSetting { automatic, on, off };

// A field-proven acoustic echo canceller, fed 10 ms at a time.
class EchoCanceller {
public:
    static constexpr std::size_t frame = trackRate / 100;
    virtual ~EchoCanceller() = default;
    // near: the closer's 10 ms, cleaned in place; far: the client's sound that
    // the loudspeaker played at the same time, already moved by the bulk delay.
    virtual void cancel(std::span<const std::int16_t, frame> far, std::span<std::int16_t, frame> near) = 0;
};

using EchoCancellerMaker = std::function<std::unique_ptr<EchoCanceller>()>;

// Where the client's sound comes back in the closer's track.
struct EchoPath {
    // Closer frame k hears client frame k + shift - delay: shift places both
    // tracks on one time line, delay is the acoustic delay estimated.
    std::int64_t shift = 0;
    std::size_t delay = 0;
    // How far the correlation's peak stands above its usual level over the
    // delays searched; an echo gives a sharp peak, a headset none.
    double contrast = 0;
    bool heard() const;
};

// Shift from the offsets (milliseconds from the earliest track's start). The
// delay comes from the correlation of both tracks' level envelopes (log energy
// of 4 ms steps) where the client speaks, over at most the first ten minutes,
// for 0 to 500 ms.
EchoPath findEchoPath(const PcmTrack& closer, const PcmTrack& client, std::int64_t closerOffsetMs,
                      std::int64_t clientOffsetMs);

// The closer's track with the client's echo taken out, written in blocks to out
// (the last partial 10 ms as it is). The canceller first hears the call's first
// 20 s once, to converge, then the whole call; it gets the client's sound 60 ms
// ahead of the delay found, for the envelopes' peak comes late by the room's tail.
void removeEcho(const PcmTrack& closer, const PcmTrack& client, const EchoPath& path, EchoCanceller& canceller,
                const std::function<void(std::span<const std::int16_t>)>& out);

}  // namespace recorder
