/*
 * Records one call: it finds the application in the source's content, opens a stream on it, and
 * writes one WAV file per side plus an optional movie. The stream's buffers are passed to
 * sampleQueue_, where receive() appends them to the tracks, feeds the speech gates and reports
 * levels and offsets. stop() ends the stream, then closes the tracks through that same queue, then
 * finishes the movie, and gathers what went wrong as warnings. The tracks and isClosing_ are the
 * state shared between receive() and finalise().
 */
#include "capture/capture_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "async/awaitables.h"
#include "model/errors.h"

namespace recorder {
namespace {

constexpr auto meterInterval = std::chrono::milliseconds(200);
// Two hours: the largest offset that offsets() reports.
constexpr std::int64_t longestOffsetMs = 7'200'000;

// The form shown in warnings. File names and offset keys use text(side) instead.
std::string label(Side side) { return side == Side::closer ? "Closer" : "Client"; }

std::string partName(StreamPart part) {
    switch (part) {
    case StreamPart::soundServer: return "le serveur de son";
    case StreamPart::screenShare: return "le partage d’écran";
    case StreamPart::desktop: break;
    }
    // Serves StreamPart::desktop and any value the switch does not know.
    return "le bureau";
}

double overlap(const Rect& a, const Rect& b) {
    // With a spanning 0 to 1920 and b spanning 1800 to 2200, the width is 1920 - 1800 = 120.
    // Rectangles apart on both axes give two negative numbers whose product is positive, so each
    // is tested on its own.
    double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

// The display that shows most of the window; the first one when none does.
const ShareableContent::Display& displayFor(const std::vector<ShareableContent::Display>& displays,
                                            const std::optional<Rect>& window) {
    // The list must not be empty, since index 0 is the fallback; start() checks this before
    // calling. On equal areas the earlier display stays chosen.
    std::size_t chosen = 0;
    double best = 0;
    for (std::size_t i = 0; window && i < displays.size(); ++i) {
        double area = overlap(displays[i].frame, *window);
        if (area > best) {
            best = area;
            chosen = i;
        }
    }
    return displays[chosen];
}

// Reads configuration.display, so that must be set first. Without video the picture fields are
// left as they are.
void configurePicture(StreamConfiguration& configuration, bool video) {
    if (!video) return;
    const auto& display = configuration.display;
    std::int32_t width = std::min<std::int32_t>(display.width, 1920);
    // Keeps the display's proportions below the 1920 cap: 3440x1440 gives 1920 * 1440 / 3440 =
    // 803, which is then rounded down to the even height 802.
    std::int64_t height = display.width > 0 ? std::int64_t{width} * display.height / display.width : 0;
    // Keeps the height at 2 or more when the display's size is zero or extremely flat.
    if (height < 3) height = 2;
    configuration.width = width;
    configuration.height = static_cast<std::int32_t>(height / 2 * 2);
    configuration.minimumFrameInterval = 1.0 / 24;
}

// Reads the sample at index of a buffer's bytes without assuming their alignment.
template <class Sample>
Sample sampleAt(const void* data, std::size_t index) {
    Sample value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(data) + index * sizeof(Sample), sizeof value);
    return value;
}

}  // namespace

CaptureSession::CaptureSession(MainLoop& loop, CaptureSource& source, const Call& call, const CallStore& store,
                               std::function<void(std::string)> onInterrupt,
                               std::function<void(double closer, double client)> onLevels,
                               std::function<void(Offsets)> onOffsets)
    : loop_(loop),
      source_(source),
      onInterrupt_(std::move(onInterrupt)),
      onLevels_(std::move(onLevels)),
      onOffsets_(std::move(onOffsets)) {
    // Each of allSides gets its writer here, so later code can use tracks_.at() without checking.
    const auto directory = store.directory(call.id);
    for (Side side : allSides)
        tracks_.emplace(side, std::make_unique<AudioTrackWriter>(directory / (std::string(text(side)) + ".wav")));
}

CaptureSession::~CaptureSession() {
    // The stream goes before the queue its buffers are sent to.
    stream_.reset();
}

// The checks all use one snapshot of the content and come before a stream is opened, so a refusal
// leaves stream_ and movie_ unset.
Task<void> CaptureSession::start(std::int32_t process, std::string microphone,
                                 std::optional<std::filesystem::path> movie) {
    ShareableContent content = co_await source_.shareableContent();

    auto application = std::find_if(content.applications.begin(), content.applications.end(),
                                    [&](const auto& app) { return app.processID == process; });
    if (application == content.applications.end())
        throw RecorderError("L’application n’est pas disponible. Ouvre sa fenêtre d’appel et réessaie.");

    std::vector<Rect> windows;
    for (const auto& window : content.windows)
        if (window.ownerProcessID == process && window.isOnScreen) windows.push_back(window.frame);
    // Where windows cannot be listed, as on Wayland, empty lists prove nothing and both checks are
    // skipped. Otherwise a visible window is required only for a movie, while a display is
    // required even for sound alone.
    if (content.windowsKnown) {
        if (movie && windows.empty()) throw RecorderError("Affiche la fenêtre de la visio avant de démarrer la vidéo.");
        if (content.displays.empty()) throw RecorderError("Aucun écran disponible pour la capture : le bureau n’en signale aucun.");
    }

    StreamConfiguration configuration;
    configuration.processID = process;
    if (!content.displays.empty())
        configuration.display =
            displayFor(content.displays, windows.empty() ? std::nullopt : std::optional<Rect>(windows.front()));
    configuration.microphone = std::move(microphone);
    configurePicture(configuration, movie.has_value());

    StreamHandlers handlers;
    handlers.output = [this](SampleKind kind, SampleBuffer buffer) {
        // The buffer moves into the queued job, so it outlives this callback, and the tracks are
        // touched on the queue rather than on the stream's thread.
        sampleQueue_.async([this, kind, buffer = std::move(buffer)] { receive(kind, buffer); });
    };
    // Runs directly on the caller's thread and only passes the message on. The tracks stay open
    // until stop() is called.
    handlers.stopped = [this](StreamPart part, std::string description) {
        if (onInterrupt_) onInterrupt_("Capture interrompue par " + partName(part) + " · " + description);
    };
    auto stream = source_.openStream(configuration, std::move(handlers));
    if (movie) movie_ = stream->attachMovie(*movie);
    // Stored before it starts, so that stop() and the destructor still reach the stream if start()
    // throws.
    stream_ = std::move(stream);
    co_await stream_->start();
}

Task<CaptureSession::Result> CaptureSession::stop() {
    Result result;
    std::optional<std::string> streamWarning;
    // Each stage turns its exceptions into warnings, so a stream that fails to stop does not keep
    // the tracks and the movie from being closed. With no stream at all, the tracks are still
    // finalised.
    if (stream_) {
        try {
            co_await stream_->stop();
        } catch (const StreamStopFailure& error) {
            // This exception carries the part that failed; other ones are put down to the desktop.
            streamWarning = "Capture arrêtée par " + partName(error.part) + " · " + describe(error);
        } catch (const std::exception& error) {
            streamWarning = "Capture arrêtée par " + partName(StreamPart::desktop) + " · " + describe(error);
        }
    }

    Finalisation tracks;
    try {
        // The tracks are closed on the queue that writes them, not here on the loop, and the
        // coroutine resumes with the result.
        tracks = co_await callback<Finalisation>(loop_, [this](Resolver<Finalisation> resolver) {
            sampleQueue_.async([this, resolver] { resolver.resolve(finalise()); });
        });
    } catch (const std::exception&) {
        // Finalising reports its failures as warnings; nothing else can reach here.
    }

    std::optional<std::string> videoWarning;
    if (movie_) {
        try {
            videoWarning = co_await movie_->finish();
        } catch (const std::exception& error) {
            videoWarning = describe(error);
        }
    }

    result.offsets = std::move(tracks.offsets);
    if (streamWarning) result.warnings.push_back(*streamWarning);
    if (videoWarning) result.warnings.push_back(*videoWarning);
    for (auto& warning : tracks.warnings) result.warnings.push_back(std::move(warning));
    co_return result;
}

void CaptureSession::receive(SampleKind kind, const SampleBuffer& buffer) {
    // A buffer that reaches the queue after finalise() must not be appended to a closed track.
    if (isClosing_) return;
    Side side;
    // The application's sound is the client's side and the microphone is the closer's; other kinds
    // are ignored here.
    switch (kind) {
        case SampleKind::audio: side = Side::client; break;
        case SampleKind::microphone: side = Side::closer; break;
        default: return;
    }
    auto& track = *tracks_.at(side);
    track.append(buffer);
    // This is the level of the side's latest buffer, not the loudest since the last report.
    levels_[side] = peak(buffer);
    if (onSpeech_) {
        // The gate hears the track as written, the silence put in for a gap included.
        auto& gate = gates_.try_emplace(side).first->second;
        // gated counts the track's frames the gate has already heard, so total - gated is what it
        // still has to hear.
        auto& gated = gated_[side];
        const auto total = track.framesWritten();
        if (total > gated) {
            auto written = track.lastFrames();
            // Keeps only the tail the gate has not heard. With gated 1000, total 1960 and 480
            // frames in lastFrames(), all 480 are kept and start is 1480; the gate first gets 480
            // zeros for frames 1000 to 1479, then the real ones. Its position thus stays equal to
            // the track's.
            written = written.subspan(written.size() - static_cast<std::size_t>(std::min<std::int64_t>(
                                                            total - gated, static_cast<std::int64_t>(written.size()))));
            const auto start = total - static_cast<std::int64_t>(written.size());
            if (start > gated) {
                const std::vector<std::int16_t> silence(static_cast<std::size_t>(start - gated), 0);
                for (auto& stretch : gate.feed(silence)) onSpeech_(side, std::move(stretch));
            }
            for (auto& stretch : gate.feed(written)) onSpeech_(side, std::move(stretch));
            gated = total;
        }
    }
    // Offsets are measured from the earliest track, so the single report waits until every track
    // has a first time. If one side never sends anything, onOffsets_ is not called, but stop()
    // still returns what is known.
    if (!offsetsReported_ && std::all_of(tracks_.begin(), tracks_.end(), [](const auto& t) {
            return t.second->firstTime().has_value();
        })) {
        offsetsReported_ = true;
        if (onOffsets_) onOffsets_(offsets());
    }

    const auto now = std::chrono::steady_clock::now();
    // The first buffer reports at once; after that, buffers of both sides share one limit of five
    // reports a second.
    if (lastMeter_ && now - *lastMeter_ < meterInterval) return;
    lastMeter_ = now;
    if (onLevels_) {
        auto level = [&](Side s) { return levels_.count(s) ? levels_.at(s) : 0.0; };
        onLevels_(level(Side::closer), level(Side::client));
    }
}

CaptureSession::Finalisation CaptureSession::finalise() {
    isClosing_ = true;
    // All tracks are closed before their outcome is read below.
    for (Side side : allSides) finalized_[side] = tracks_.at(side)->finalize();

    Finalisation result;
    result.offsets = offsets();
    // A side gets one warning at most, the most specific first: its writer's failure, then no
    // sound at all, then a track that could not be completed.
    for (const auto& [side, writer] : tracks_) {
        if (writer->failure())
            result.warnings.push_back(label(side) + " · " + *writer->failure());
        else if (!writer->firstTime())
            result.warnings.push_back(label(side) + " · aucun flux reçu.");
        else if (!finalized_[side])
            result.warnings.push_back(label(side) + " · piste incomplète.");
    }
    return result;
}

CaptureSession::Offsets CaptureSession::offsets() const {
    std::optional<MediaTime> origin;
    for (const auto& [side, writer] : tracks_)
        if (writer->firstTime() && (!origin || *writer->firstTime() < *origin)) origin = writer->firstTime();

    Offsets result;
    for (const auto& [side, writer] : tracks_) {
        // A side with no sound is left out of the result, which differs from an offset of 0.
        if (!writer->firstTime() || !origin) continue;
        double ms = secondsBetween(*writer->firstTime(), *origin) * 1000;
        if (!std::isfinite(ms)) continue;
        // If the client starts at 10.000 s and the closer at 10.250 s, the result is client 0 and
        // closer 250. Clamping comes before the cast, so the value fits the integer.
        auto rounded = static_cast<std::int64_t>(std::round(std::clamp(ms, 0.0, double(longestOffsetMs))));
        result[std::string(text(side))] = rounded;
    }
    return result;
}

double CaptureSession::peak(const SampleBuffer& buffer) {
    if (!buffer.isValid || !buffer.format || buffer.bufferListError) return 0;
    const auto& format = *buffer.format;
    // Only 32-bit float and 16-bit samples are measured; other formats read as 0.
    const bool float32 = (format.formatFlags & StreamFormat::isFloat) && format.bitsPerChannel == 32;
    const bool sixteen = format.bitsPerChannel == 16;
    double largest = 0;
    // std::max would silently pass over a NaN sample, so it is stored explicitly. It then stays,
    // ends the scan of further buffers and makes the final result 0.
    auto consider = [&](double value) { largest = std::isnan(value) ? value : std::max(largest, std::fabs(value)); };
    for (const auto& audio : buffer.buffers) {
        if (!audio.data || std::isnan(largest)) continue;
        if (float32) {
            // Looks at every eighth of the first 2048 samples, so at most 256 reads per buffer
            // whatever its size.
            std::size_t count = std::min<std::size_t>(audio.byteSize / 4, 2048);
            for (std::size_t i = 0; i < count; i += 8)
                consider(sampleAt<float>(audio.data, i));
        } else if (sixteen) {
            // Dividing by 32768 puts these samples on the float scale: -32768 becomes -1.0.
            std::size_t count = std::min<std::size_t>(audio.byteSize / 2, 2048);
            for (std::size_t i = 0; i < count; i += 8)
                consider(sampleAt<std::int16_t>(audio.data, i) / 32768.0);
        }
    }
    // The level is amplified for display: a peak of 0.1 shows as 0.5, and 0.2 or more fills the
    // meter.
    return std::isfinite(largest) ? std::min(5 * largest, 1.0) : 0;
}

}  // namespace recorder
