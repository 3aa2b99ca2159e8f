/*
 * Drives a CaptureSession through a scripted source: a test starts it, delivers buffers or
 * interruptions by hand, stops it, then checks the WAV tracks, offsets, warnings, levels and
 * stream configuration. Application audio ends up in the client track and the microphone in the
 * closer track. Most tests share the fixture's session, while the table-driven ones build a call,
 * store, source and session per case and share only the loop. The result exists only once stop has
 * completed, so the tracks' final sizes are read after it, except where a test holds the video
 * back on purpose.
 */
#include "capture/capture_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "capture/screen/movie_recording.h"
#include "tests/capture/test_buffers.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using testing::complete;
using testing::constant16k;
using testing::interleaved;
using testing::readWav;

using Warnings = std::vector<std::string>;
using Offsets = std::map<std::string, std::int64_t>;

class Session : public ::testing::Test {
protected:
    ManualLoop loop;
    testing::TempDir dir;
    CallStore store{dir.path()};
    // Saved while the fixture is being built, so the store has to be declared above it; the
    // session below then finds a call that the store already knows.
    Call call = [this] {
        Call c = Call::create("WhatsApp");
        store.save(c);
        return c;
    }();
    testing::ScriptedSource source;
    std::mutex mutex;
    std::vector<std::pair<double, double>> levels;
    std::vector<std::string> interruptions;
    std::vector<Offsets> reportedOffsets;
    // Declared last, so it is destroyed first: its callbacks write to the mutex and the lists
    // above and must not outlive them. A new member that a callback uses belongs above this one.
    std::unique_ptr<CaptureSession> session = std::make_unique<CaptureSession>(
        loop, source, call, store,
        [this](std::string text) {
            std::lock_guard lock(mutex);
            interruptions.push_back(std::move(text));
        },
        [this](double closer, double client) {
            std::lock_guard lock(mutex);
            levels.emplace_back(closer, client);
        },
        [this](Offsets offsets) {
            std::lock_guard lock(mutex);
            reportedOffsets.push_back(std::move(offsets));
        });

    // Starts with process 42 and an empty microphone name; a test that needs a named microphone
    // calls session->start itself.
    void start(std::optional<std::filesystem::path> movie = std::nullopt) {
        complete(loop, session->start(42, "", std::move(movie)));
    }
    CaptureSession::Result stop() { return complete(loop, session->stop()); }
    std::filesystem::path track(const char* side) { return store.directory(call.id) / (std::string(side) + ".wav"); }
};

// The earliest start counts among the two audio sides only: the screen buffer at 9.0 s is older
// than both, yet client stays at 0 and closer is 10.25 - 10.0 = 250 ms. Each 1600-frame buffer
// adds 3200 bytes, as the tracks hold 16-bit mono at 16 kHz.
TEST_F(Session, RoutesEachSideToItsTrackAndMeasuresOffsetsFromTheEarliestStart) {
    start();
    source.deliver(SampleKind::audio, constant16k(1000, 1600, 10.0));
    source.deliver(SampleKind::microphone, constant16k(-2000, 1600, 10.25));
    source.deliver(SampleKind::screen, constant16k(3000, 1600, 9.0));  // no writer, no level
    source.deliver(SampleKind::audio, constant16k(1000, 1600, 10.1));
    auto result = stop();

    EXPECT_EQ(result.offsets, (Offsets{{"client", 0}, {"closer", 250}}));
    EXPECT_EQ(reportedOffsets, std::vector<Offsets>{result.offsets}) << "told once, as soon as both tracks began";
    EXPECT_EQ(result.warnings, Warnings{});
    auto client = readWav(track("client")), closer = readWav(track("closer"));
    EXPECT_EQ(client.dataSize, 2u * 3200);
    EXPECT_EQ(closer.dataSize, 2u * 1600);
    EXPECT_EQ(client.samples.front(), 1000);
    EXPECT_EQ(closer.samples.front(), -2000);
    EXPECT_TRUE(source.stopped);
}

// What one session receives, in order, and what its stop must return. Warnings are compared as an
// ordered list, Closer before Client when both sides are silent.
struct DeliveryCase {
    const char* name;
    std::vector<std::pair<SampleKind, SampleBuffer>> deliveries;
    Offsets offsets;
    Warnings warnings;
};

// Only the format's label says 24 bits; the samples behind it stay 32-bit integers. That is enough
// for the session to refuse the side and for the meter to read zero.
SampleBuffer twentyFourBit(double seconds) {
    SampleBuffer buffer = interleaved<std::int32_t>(48000, 1, std::vector<std::int32_t>(480, 1 << 20), seconds);
    buffer.format->bitsPerChannel = 24;
    return buffer;
}

TEST_F(Session, ReportsOffsetsAndOneWarningPerTroubledSide) {
    // Offsets are whole milliseconds capped at two hours: 8000 s apart gives 7200000, not 8000000,
    // and 12.5 ms gives 13. A side whose format is refused gets a warning and no offset. One frame
    // at 48 kHz is a third of a 16 kHz frame, so that track stays empty, yet its side has begun
    // and keeps its offset of 0.
    const DeliveryCase cases[] = {
        {"microphone silent", {{SampleKind::audio, constant16k(1, 160, 3)}}, {{"client", 0}},
         {"Closer · aucun flux reçu."}},
        {"nothing at all", {}, {}, {"Closer · aucun flux reçu.", "Client · aucun flux reçu."}},
        {"more than two hours apart",
         {{SampleKind::audio, constant16k(1, 160, 0)}, {SampleKind::microphone, constant16k(1, 160, 8000)}},
         {{"client", 0}, {"closer", 7200000}},
         {}},
        {"rounded half away from zero",
         {{SampleKind::microphone, constant16k(1, 160, 1)}, {SampleKind::audio, constant16k(1, 160, 1.0125)}},
         {{"closer", 0}, {"client", 13}},
         {}},
        {"unsupported microphone format",
         {{SampleKind::microphone, twentyFourBit(1)}, {SampleKind::audio, constant16k(1, 160, 1)}},
         {{"client", 0}},
         {"Closer · Format du flux audio non pris en charge."}},
        {"opened but never a whole sample",
         {{SampleKind::audio, interleaved<float>(48000, 1, {0.5f}, 2)}, {SampleKind::microphone, constant16k(1, 16, 2)}},
         {{"client", 0}, {"closer", 0}},
         {"Client · piste incomplète."}},
    };
    for (const auto& c : cases) {
        testing::TempDir own;
        CallStore ownStore(own.path());
        Call ownCall = Call::create("WhatsApp");
        ownStore.save(ownCall);
        testing::ScriptedSource ownSource;
        // With empty callbacks and none for the offsets, the session has to work when nobody
        // listens.
        CaptureSession s(loop, ownSource, ownCall, ownStore, {}, {});
        complete(loop, s.start(42, "", std::nullopt));
        for (const auto& [kind, buffer] : c.deliveries) ownSource.deliver(kind, buffer);
        auto result = complete(loop, s.stop());
        EXPECT_EQ(result.offsets, c.offsets) << c.name;
        EXPECT_EQ(result.warnings, c.warnings) << c.name;
    }
}

TEST_F(Session, AFailedSideNeverStopsTheOtherAndItsTrackStaysReadable) {
    start();
    source.deliver(SampleKind::audio, constant16k(500, 1600, 1));
    source.deliver(SampleKind::microphone, constant16k(700, 1600, 1));
    // 1600 frames of 16-bit mono need 3200 bytes, so a size of ten contradicts the rest of the
    // buffer.
    SampleBuffer broken = constant16k(1, 1600, 1.1);
    broken.buffers[0].byteSize = 10;  // malformed: far too small
    source.deliver(SampleKind::microphone, broken);
    source.deliver(SampleKind::microphone, constant16k(700, 1600, 1.2));  // ignored after the failure
    source.deliver(SampleKind::audio, constant16k(500, 1600, 1.1));
    source.deliver(SampleKind::audio, constant16k(500, 1600, 0.5));  // time going backwards: written as it comes
    source.deliver(SampleKind::audio, constant16k(500, 1600, 1e9));  // a wild jump: no padding
    auto result = stop();

    EXPECT_EQ(result.warnings, Warnings{"Closer · Échantillon audio vide."});
    EXPECT_EQ(readWav(track("closer")).dataSize, 2u * 1600);
    auto client = readWav(track("client"));
    // Four buffers of 1600 frames, including the one stamped 0.5 s and the one at 1e9 s: once a
    // track has begun, timestamps neither drop nor pad samples. The 44 bytes below are the WAV
    // header.
    EXPECT_EQ(client.dataSize, 2u * 4 * 1600);
    EXPECT_EQ(client.fileSize, 44u + client.dataSize);
}

TEST_F(Session, BuffersAfterTheStopAreIgnored) {
    start();
    source.deliver(SampleKind::audio, constant16k(500, 1600, 1));
    auto result = stop();
    source.deliver(SampleKind::audio, constant16k(500, 1600, 1.1));
    source.deliver(SampleKind::microphone, constant16k(500, 1600, 1.1));
    // Destroying the session before reading the files lets any late write land first, so one would
    // show in the sizes. The closer file must not exist at all, since a track is created by its
    // side's first buffer and this side had none before the stop.
    session.reset();  // drains the queue
    EXPECT_EQ(readWav(track("client")).fileSize, 44u + 3200u);
    EXPECT_FALSE(std::filesystem::exists(track("closer")));
    EXPECT_EQ(result.offsets.size(), 1u);
}

TEST_F(Session, TheFirstBufferIsMeteredAtOnceAndReportsComeAtMostFiveTimesASecond) {
    start();
    // Real time, not buffer time, limits the reports: the buffers carry about 20 s of timestamps
    // but are delivered far faster.
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::int16_t> loud(1600, 0);
    loud[0] = 8192;
    source.deliver(SampleKind::microphone, interleaved<std::int16_t>(16000, 1, loud, 1));
    for (int i = 1; i < 200; ++i) source.deliver(SampleKind::audio, constant16k(1638, 1600, 1 + i * 0.1));
    stop();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::lock_guard lock(mutex);
    ASSERT_FALSE(levels.empty());
    // The pair is closer, then client. The peak of 8192 gives 5 * 8192 / 32768 = 1.25, capped at
    // 1; no client buffer has come yet.
    EXPECT_EQ(levels.front(), (std::pair<double, double>{1.0, 0.0}));
    // One immediate report plus one per 0.2 s: a run of 0.5 s allows 3.5, so three at most. The
    // clock starts before the first delivery, so the bound is never too tight.
    EXPECT_LE(double(levels.size()), 1 + elapsed / 0.2);
}

struct Level {
    const char* name;
    SampleBuffer buffer;
    double level;
};

// Index 16 is read and gives 5 * 1638 / 32768, about 0.25. Index 2056 is a multiple of eight as
// well, so only the 2048 limit keeps it out. The float case peaks on a negative sample, so the
// magnitude counts, and what cannot be measured reads 0 instead of failing.
TEST(Peak, IsFiveTimesTheLargestOfEveryEighthSample) {
    std::vector<std::int16_t> quiet(4000, 0);
    quiet[16] = 1638;
    quiet[3] = 30000;     // not an eighth sample
    quiet[2056] = 30000;  // beyond the first 2048
    std::vector<float> floats(64, 0.f);
    floats[8] = -0.1f;
    SampleBuffer invalid = constant16k(8192, 16, 0);
    invalid.isValid = false;
    SampleBuffer noFormat = constant16k(8192, 16, 0);
    noFormat.format.reset();
    const Level cases[] = {
        {"16-bit loud", constant16k(8192, 16, 0), 1.0},
        {"16-bit quiet", interleaved<std::int16_t>(16000, 1, quiet, 0), 5 * 1638 / 32768.0},
        {"float", interleaved<float>(48000, 1, floats, 0), 0.5},
        {"float infinite", interleaved<float>(48000, 1, {std::numeric_limits<float>::infinity()}, 0), 0},
        {"24-bit", twentyFourBit(0), 0},
        {"invalid", invalid, 0},
        {"no format", noFormat, 0},
    };
    for (const auto& c : cases) EXPECT_NEAR(CaptureSession::peak(c.buffer), c.level, 1e-6) << c.name;
}

// The part that stopped chooses the words before the dot and the source's own reason follows
// unchanged. Several interruptions are each reported, in order.
TEST_F(Session, AnInterruptionIsReportedWithWhatStoppedItAndTheReason) {
    start();
    source.handlers.stopped(StreamPart::soundServer, "Connexion perdue avec le serveur de son");
    source.handlers.stopped(StreamPart::screenShare, "Flux fermé");
    source.handlers.stopped(StreamPart::desktop, "Session fermée");
    std::lock_guard lock(mutex);
    EXPECT_EQ(interruptions, (Warnings{"Capture interrompue par le serveur de son · Connexion perdue avec le serveur de son",
                                       "Capture interrompue par le partage d’écran · Flux fermé",
                                       "Capture interrompue par le bureau · Session fermée"}));
}

// Three troubles meet in one stop: the stream's failure must hide neither the video's warning nor
// the silent closer track.
TEST_F(Session, WarningsListTheStreamThenTheVideoThenTheTracks) {
    source.stopFailure = "Le flux ne répond plus";
    source.movieWarning = "Vidéo interrompue · disque plein";
    start(dir / "visio.mp4");
    EXPECT_TRUE(source.movieAttached);
    source.deliver(SampleKind::audio, constant16k(1, 160, 1));
    auto result = stop();
    EXPECT_EQ(result.warnings, (Warnings{"Capture arrêtée par le bureau · Le flux ne répond plus",
                                         "Vidéo interrompue · disque plein", "Closer · aucun flux reçu."}));
}

TEST_F(Session, TheTracksAreFinalWhileTheVideoIsStillAwaited) {
    source.makeMovie = [this] { return std::make_unique<MovieRecording>(loop); };  // never confirms
    start(dir / "visio.mp4");
    source.deliver(SampleKind::audio, constant16k(300, 1600, 1));
    source.deliver(SampleKind::microphone, constant16k(400, 1600, 1));
    std::optional<CaptureSession::Result> result;
    // The coroutine takes the session and the result as parameters because the lambda is a
    // temporary: captures would be gone when it resumes, while parameters live in its frame. It is
    // spawned, not completed, so that the test can look at the files midway.
    spawn(loop, [](CaptureSession& s, std::optional<CaptureSession::Result>& r) -> Task<void> {
        r = co_await s.stop();
    }(*session, result));
    // A pending timer shows that stop has reached its wait for the video, and the loop's time has
    // not been advanced yet. The headers read below must already carry their final sizes.
    ASSERT_TRUE(loop.runUntil([&] { return loop.pendingTimers() > 0; }));  // the video's first pause

    for (const char* side : {"client", "closer"}) {
        auto wav = readWav(track(side));
        EXPECT_EQ(wav.dataSize, 2u * 1600) << side;
        EXPECT_EQ(wav.riffSize, 36 + wav.dataSize) << side;
        EXPECT_EQ(wav.fileSize, 44 + wav.dataSize) << side;
    }
    // Seventy steps of 100 ms give the wait up to 7 s of the loop's time before the test fails.
    for (int i = 0; i < 70 && !result; ++i) loop.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->warnings, Warnings{"La vidéo n’a pas confirmé sa finalisation. "
                                         "Les pistes audio restent accessibles."});
}

// streamOpened tells whether the failure comes after the source was opened; only then does stop
// have a stream to stop.
struct StartFailure {
    const char* name;
    std::function<void(testing::ScriptedSource&)> arrange;
    bool movie;
    std::string message;
    bool streamOpened;
};

TEST_F(Session, StartFailsWithTheReasonAndStopStillClosesEverything) {
    const StartFailure cases[] = {
        {"application gone", [](auto& s) { s.content.applications.clear(); }, false,
         "L’application n’est pas disponible. Ouvre sa fenêtre d’appel et réessaie.", false},
        {"video without a window", [](auto& s) { s.content.windows[0].isOnScreen = false; }, true,
         "Affiche la fenêtre de la visio avant de démarrer la vidéo.", false},
        {"no display", [](auto& s) { s.content.displays.clear(); }, false,
         "Aucun écran disponible pour la capture : le bureau n’en signale aucun.", false},
        {"stream refuses to start", [](auto& s) { s.startFailure = "Serveur de son injoignable"; }, false,
         "Serveur de son injoignable", true},
    };
    for (const auto& c : cases) {
        testing::TempDir own;
        CallStore ownStore(own.path());
        Call ownCall = Call::create("WhatsApp");
        ownStore.save(ownCall);
        testing::ScriptedSource ownSource;
        c.arrange(ownSource);
        CaptureSession s(loop, ownSource, ownCall, ownStore, {}, {});
        try {
            complete(loop, s.start(42, "", c.movie ? std::optional(own / "visio.mp4") : std::nullopt));
            ADD_FAILURE() << c.name << " started";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
        // Stopping after a failed start must still return a result; both sides are reported silent
        // because no buffer ever came.
        auto result = complete(loop, s.stop());
        EXPECT_EQ(ownSource.stopped, c.streamOpened) << c.name;
        EXPECT_TRUE(result.offsets.empty()) << c.name;
        EXPECT_EQ(result.warnings, (Warnings{"Closer · aucun flux reçu.", "Client · aucun flux reçu."})) << c.name;
    }
}

TEST_F(Session, CapturesTheDisplayShowingMostOfTheWindowAtTheRequestedPictureSize) {
    source.content.displays.push_back({{1920, 0, 2560, 1440}, 2560, 1440});
    // The last window spans x 1800 to 2200, so 120 columns lie on the first display and 280 on the
    // second. The hidden window of the same process lies wholly on the first display and must not
    // decide.
    source.content.windows = {{7, true, {1800, 0, 900, 400}},     // another application's
                              {42, false, {0, 0, 100, 100}},      // hidden
                              {42, true, {1800, 100, 400, 300}}};  // mostly on the second display
    start(dir / "visio.mp4");
    ASSERT_TRUE(source.configuration);
    const auto& c = *source.configuration;
    EXPECT_EQ(c.display.frame, (Rect{1920, 0, 2560, 1440}));
    EXPECT_EQ(c.processID, 42);
    EXPECT_EQ(c.microphone, "");
    EXPECT_EQ(c.sampleRate, 48000);
    EXPECT_EQ(c.channelCount, 1);
    // The video's picture is 1920 by 1080 even though the chosen display is 2560 by 1440.
    EXPECT_EQ(c.width, 1920);
    EXPECT_EQ(c.height, 1080);
    EXPECT_DOUBLE_EQ(c.minimumFrameInterval, 1.0 / 24);
}

// The hidden window lies on the second display, yet the first is taken: hidden windows do not
// count, and without a video that is no error. A display is still captured, at 64 by 64 and one
// picture a second, with no movie attached to keep it.
TEST_F(Session, WithoutVideoAndWithHiddenWindowsTheFirstDisplayAndATinyPictureAreUsed) {
    source.content.displays.push_back({{1920, 0, 2560, 1440}, 2560, 1440});
    source.content.windows = {{42, false, {1920, 0, 800, 600}}};
    complete(loop, session->start(42, "alsa_input.usb", std::nullopt));
    const auto& c = *source.configuration;
    EXPECT_EQ(c.display.frame, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(c.microphone, "alsa_input.usb");
    EXPECT_EQ(c.width, 64);
    EXPECT_EQ(c.height, 64);
    EXPECT_DOUBLE_EQ(c.minimumFrameInterval, 1);
    EXPECT_FALSE(source.movieAttached);
}

}  // namespace
}  // namespace recorder
