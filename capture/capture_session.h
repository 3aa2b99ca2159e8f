#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/main_loop.h"
#include "async/task.h"
#include "capture/capture_source.h"
#include "capture/serial_queue.h"
#include "capture/sound/audio_track_writer.h"
#include "capture/sound/speech_gate.h"
#include "model/call_store.h"
#include "model/records.h"

namespace recorder {

// Records one call: the application's sound as the client's track, the
// microphone as the closer's. Every buffer, level reading and the
// finalisation run on one serial sample queue; start and stop run on the loop.
class CaptureSession {
public:
    struct Result {
        // Side text → milliseconds after the earliest track start; a side that got nothing has no entry.
        std::map<std::string, std::int64_t> offsets;
        std::vector<std::string> warnings;
    };

    using Offsets = std::map<std::string, std::int64_t>;

    // onOffsets hears the offsets once, from the sample queue, as soon as both tracks have
    // begun: they no longer change, and a call cut short by a crash keeps them.
    CaptureSession(MainLoop& loop, CaptureSource& source, const Call& call, const CallStore& store,
                   std::function<void(std::string)> onInterrupt,
                   std::function<void(double closer, double client)> onLevels,
                   std::function<void(Offsets)> onOffsets = {});
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Hands each side's stretches of speech, as its sound comes, to `onSpeech` on the sample queue:
    // their start is a frame of the side's track (16 kHz). Set before start().
    void listenToSpeech(std::function<void(Side, SpeechGate::Stretch)> onSpeech) { onSpeech_ = std::move(onSpeech); }

    // Finds the application, configures and starts the stream. Throws on failure;
    // stop() may still be called afterwards to close whatever was begun.
    Task<void> start(std::int32_t process, std::string microphone, std::optional<std::filesystem::path> movie);

    // Stops the stream, finalises both tracks and the video. Never throws.
    Task<Result> stop();

    // A display level of one buffer, 0 to 1.
    static double peak(const SampleBuffer& buffer);

    // The track file of a side in the call's directory.
    const std::filesystem::path& trackFile(Side side) const { return tracks_.at(side)->url(); }

private:
    struct Finalisation {
        std::map<std::string, std::int64_t> offsets;
        std::vector<std::string> warnings;
    };

    void receive(SampleKind kind, const SampleBuffer& buffer);  // on the sample queue
    Finalisation finalise();                                      // on the sample queue
    Offsets offsets() const;                                      // on the sample queue

    MainLoop& loop_;
    CaptureSource& source_;
    std::map<Side, std::unique_ptr<AudioTrackWriter>> tracks_;
    std::function<void(std::string)> onInterrupt_;
    std::function<void(double, double)> onLevels_;
    std::function<void(Offsets)> onOffsets_;
    bool offsetsReported_ = false;
    std::map<Side, double> levels_;
    std::optional<std::chrono::steady_clock::time_point> lastMeter_;  // absent: never reported
    bool isClosing_ = false;
    std::map<Side, bool> finalized_;
    std::function<void(Side, SpeechGate::Stretch)> onSpeech_;
    std::map<Side, SpeechGate> gates_;
    std::map<Side, std::int64_t> gated_;  // frames of each track given to its gate
    // Declared after everything its jobs touch, so it is drained before they go.
    SerialQueue sampleQueue_;
    std::unique_ptr<MovieOutput> movie_;
    // Declared last: it goes first, so no buffer reaches a queue that is gone.
    std::unique_ptr<CaptureStream> stream_;
};

}  // namespace recorder
