/*
 * Checks what the model makes of the files, preferences and running applications it finds when it
 * starts. A test first plants its state under root() or in the fixture's fakes, then calls
 * start(), because the loading and repair under test happen inside that call. Results are read
 * twice where it matters: from the model in memory, and from appel.json through onDisk(), so a
 * repair made in one place alone shows up. Calls are listed newest first, so the seconds given to
 * stored() decide the indexes used in the expectations.
 */
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include "capture/sound/audio_track_writer.h"
#include "model/errors.h"
#include "model/records_json.h"
#include "tests/capture/test_buffers.h"
#include "tests/controller/model_fixture.h"

namespace recorder {
namespace {

using testing::readAll;
using testing::writeAll;

class Startup : public testing::ModelTest {
protected:
    // Hides the base class's overloads, so tests that need a contact or the default phase must
    // write ModelTest::stored in full.
    Call stored(double seconds, Call::Phase phase) { return ModelTest::stored(seconds, "", phase); }
    // Decodes the file afresh and never asks the model, so it shows what the next launch would
    // find. It expects the directory to be named exactly as id.text() writes it.
    Call onDisk(const Call& call) { return decode<Call>(readAll(root() / call.id.text() / "appel.json")); }
};

TEST_F(Startup, FirstLaunchCreatesAnEmptyHistory) {
    auto& m = start();
    EXPECT_TRUE(std::filesystem::is_directory(root()));
    EXPECT_EQ(m.config(), ServerConfig{});
    EXPECT_EQ(m.config().endpoint, "http://127.0.0.1:8765");
    EXPECT_TRUE(m.calls().empty());
    EXPECT_FALSE(m.selected());
    EXPECT_EQ(m.notice(), "");
    EXPECT_EQ(m.phase(), RecorderModel::CapturePhase::idle);
    EXPECT_TRUE(m.canRelaunch());
}

TEST_F(Startup, MarksAnalysesCutOffByTheLastQuitAsFailed) {
    // Start times of 30, 20, 10 and 5 seconds put recording at index 0, coaching at 1,
    // transcribing at 2 and ready at 3.
    Call transcribing = stored(10, Call::Phase::transcribing);
    Call coaching = stored(20, Call::Phase::coaching);
    Call recording = stored(30, Call::Phase::recording);
    Call ready = stored(5, Call::Phase::ready);
    auto& m = start();
    const char* repaired = "Analyse interrompue à la fermeture. Tu peux la reprendre.";
    for (const Call* c : {&transcribing, &coaching}) {
        EXPECT_EQ(onDisk(*c).phase, Call::Phase::failed);
        EXPECT_EQ(onDisk(*c).error, repaired);
    }
    EXPECT_EQ(m.calls()[1].phase, Call::Phase::failed);
    EXPECT_EQ(m.calls()[2].error, repaired);
    EXPECT_EQ(m.calls()[0].phase, Call::Phase::saved) << "a recording cut off is recovered";
    // A finished call must come through whole, with no field touched by the repair of its
    // neighbours.
    EXPECT_EQ(onDisk(ready), ready);
    EXPECT_EQ(m.selected(), recording.id);
    EXPECT_EQ(m.notice(), "");
}

// A track as a killed recording leaves it: the header still counts no sound.
std::string cutTrack(std::int64_t frames, std::size_t extraBytes = 0) {
    // Each frame is one two-byte sample, so 48000 frames give 96000 bytes after the header. An odd
    // extraBytes ends the data in the middle of a sample.
    auto header = AudioTrackWriter::header(0);
    return std::string(header.begin(), header.end()) + std::string(2 * frames + extraBytes, '\x11');
}

TEST_F(Startup, RecordingsCutOffByADeathAreSavedWithTheirTracksMadeReadable) {
    constexpr const char* interrupted = "Enregistrement interrompu : l’application s’est arrêtée pendant l’appel.";
    Call aligned = ModelTest::stored(30, "Alice");
    aligned.offsets = {{"closer", 0}, {"client", 250}};
    CallStore(root()).save(aligned);
    writeAll(root() / aligned.id.text() / "closer.wav", cutTrack(48000, 1));  // 3 s and half a sample
    writeAll(root() / aligned.id.text() / "client.wav", cutTrack(40000));     // 2.5 s from 250 ms
    Call damaged = ModelTest::stored(20);
    writeAll(root() / damaged.id.text() / "closer.wav", cutTrack(16000));
    const std::string garbage(5000, 'g');
    writeAll(root() / damaged.id.text() / "client.wav", garbage);
    Call silent = ModelTest::stored(10);  // killed before any sound arrived

    auto& m = start();
    loop.runPending();

    const Call first = onDisk(aligned);
    EXPECT_EQ(first.phase, Call::Phase::saved);
    // At 16000 frames per second the closer track ends at 3000 ms and the client track at 250 +
    // 2500 = 2750 ms. The duration matches the later end, not the sum or the last track read.
    EXPECT_EQ(first.durationMs, 3000);
    EXPECT_EQ(first.offsets, (std::map<std::string, std::int64_t>{{"closer", 0}, {"client", 250}}));
    EXPECT_EQ(first.warning, std::string(interrupted) + " Les pistes ont été récupérées.");
    EXPECT_EQ(first.contact, "Alice");
    for (auto [track, frames] : {std::pair{"closer.wav", 48000u}, {"client.wav", 40000u}}) {
        const auto wav = testing::readWav(root() / aligned.id.text() / track);
        // The closer file was written with 96001 data bytes, yet its header must count 96000: the
        // half sample is not part of the sound.
        EXPECT_EQ(wav.dataSize, 2 * frames) << track;
        EXPECT_EQ(wav.fileSize, 44 + 2 * frames) << track;
    }

    const Call second = onDisk(damaged);
    EXPECT_EQ(second.phase, Call::Phase::saved);
    EXPECT_EQ(second.durationMs, 1000);
    // Only the readable track keeps an offset. The duration follows from that track too: 16000
    // frames are 1000 ms, and the 5000 bytes of garbage add nothing.
    EXPECT_EQ(second.offsets, (std::map<std::string, std::int64_t>{{"closer", 0}}));
    EXPECT_EQ(second.warning, std::string(interrupted) +
                                  " La piste du closer a été récupérée. La piste du client est illisible : elle est "
                                  "laissée telle quelle.");
    EXPECT_EQ(readAll(root() / damaged.id.text() / "client.wav"), garbage);

    const Call third = onDisk(silent);
    EXPECT_EQ(third.phase, Call::Phase::saved);
    EXPECT_EQ(third.durationMs, 0);
    // With no track to speak of, the warning is the bare sentence, without a second one about
    // recovery.
    EXPECT_EQ(third.warning, interrupted);

    ASSERT_EQ(m.calls().size(), 3u);
    for (const auto& call : m.calls()) {
        EXPECT_EQ(call, onDisk(call)) << "memory and disk agree";
        EXPECT_EQ(call.phase, Call::Phase::saved) << "nothing is analysed by itself";
    }
    EXPECT_TRUE(m.analyzing().empty());
}

TEST_F(Startup, ARepairThatCannotBeSavedStopsAndSaysWhy) {
    Call first = stored(20, Call::Phase::coaching);
    Call second = stored(10, Call::Phase::transcribing);
    // Files may not grow past a few bytes while the controller starts: the repair's write fails, even for root.
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
    // the soft one again afterwards.
    struct rlimit small = before;
    small.rlim_cur = 16;
    // By default SIGXFSZ kills the process that writes past the limit. Once ignored, the write
    // returns an error instead, which is the failure the model has to handle.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto& m = start();
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The limit and the signal handler belong to the whole process, so both go back before any
    // expectation runs and before later tests write files.
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(m.calls()[0].phase, Call::Phase::failed) << "the call that failed to save stays failed in memory";
    EXPECT_EQ(m.calls()[1].phase, Call::Phase::transcribing) << "later calls stay as loaded";
    EXPECT_FALSE(m.selected());
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // notice begins with the prefix. The reason after it depends on the system.
    EXPECT_EQ(m.notice().rfind("Historique indisponible · ", 0), 0u) << m.notice();
    EXPECT_EQ(onDisk(second).phase, Call::Phase::transcribing);
}

TEST_F(Startup, AStoreThatCannotBeCreatedLeavesTheRestWorking) {
    // A plain file sits where the history directory belongs, so the directory cannot be made,
    // whatever the user's rights.
    writeAll(dir / "history", "not a directory");
    preferences.texts["microphoneID"] = "usb-mic";
    applications.running = {testing::FakeApplications::app(42, "WhatsApp")};
    auto& m = start();
    EXPECT_FALSE(m.store());
    EXPECT_EQ(m.notice().rfind("Historique indisponible · ", 0), 0u);
    // A notice longer than its prefix proves that a reason was added.
    EXPECT_GT(m.notice().size(), std::string("Historique indisponible · ").size());
    EXPECT_EQ(m.config(), ServerConfig{});
    EXPECT_EQ(m.microphoneID(), "usb-mic");
    EXPECT_EQ(m.targetID(), 42);
}

TEST_F(Startup, ReadsSettingsAsTheyAreOrFallsBackSilently) {
    // The first settings file is written before any start(), so nothing has created the directory
    // yet.
    std::filesystem::create_directories(root());
    struct Case {
        const char* file;
        ServerConfig expected;
    };
    // Settings are taken whole or not at all: when the token is missing or null, the valid
    // endpoint beside it is dropped too and the defaults apply.
    const Case cases[] = {
        {R"({"endpoint":"http://192.168.1.2:1","token":"t"})", {"http://192.168.1.2:1", "t"}},  // not validated here
        {R"({"endpoint":"https://a.fr"})", {}},
        {R"({"endpoint":"https://a.fr","token":null})", {}},
        {"{not json", {}},
    };
    for (const auto& c : cases) {
        writeAll(root() / "server.json", c.file);
        auto& m = start();
        EXPECT_EQ(m.config(), c.expected) << c.file;
        EXPECT_EQ(m.notice(), "");
        EXPECT_EQ(readAll(root() / "server.json"), c.file) << "the file is never rewritten at startup";
    }
}

TEST_F(Startup, ReadsThePreferences) {
    preferences.texts["microphoneID"] = "micro-débranché";
    preferences.booleans["recordVideo"] = true;
    auto& m = start();
    EXPECT_EQ(m.microphoneID(), "micro-débranché") << "kept even though no such microphone is listed";
    EXPECT_TRUE(m.recordVideo());
}

TEST_F(Startup, PersistReplacesInPlaceOrPutsNewCallsFirst) {
    Call older = stored(10, Call::Phase::saved);
    Call newer = stored(20, Call::Phase::saved);
    auto& m = start();
    older.contact = "renommé";
    RecorderModelProbe::persist(m, older);
    ASSERT_EQ(m.calls().size(), 2u);
    // The renamed call stays at index 1, behind the newer one: a known id is replaced where it
    // stands, not moved to the front.
    EXPECT_EQ(m.calls()[1].contact, "renommé");
    EXPECT_EQ(onDisk(older).contact, "renommé");
    EXPECT_GT(changes, 0);

    Call fresh = Call::create("Zoom");
    RecorderModelProbe::persist(m, fresh);
    EXPECT_EQ(m.calls().front().id, fresh.id);

    // A write that fails changes nothing in memory.
    std::filesystem::remove_all(root() / newer.id.text());
    // The plain file now bears the name of the call's directory, so appel.json cannot be written
    // beneath it.
    writeAll(root() / newer.id.text(), "a file where the directory was");
    Call changed = newer;
    changed.contact = "perdu";
    EXPECT_THROW(RecorderModelProbe::persist(m, changed), PlatformError);
    // After the insertion the order is fresh, newer, older, so index 1 is the call whose save
    // failed. Its contact is still the empty one.
    EXPECT_EQ(m.calls()[1].contact, "");
}

TEST_F(Startup, PersistWithoutAStoreFails) {
    writeAll(dir / "history", "");
    auto& m = start();
    try {
        RecorderModelProbe::persist(m, Call::create("Zoom"));
        FAIL();
    } catch (const RecorderError& e) {
        EXPECT_EQ(e.message(), "Historique local indisponible.");
    }
    // Without a store the call must not linger in memory either, where it would look saved.
    EXPECT_TRUE(m.calls().empty());
}

TEST_F(Startup, IsRecordingOnlyTheActiveCall) {
    auto& m = start();
    EXPECT_FALSE(m.isRecording(Call::create("Zoom")));
}

}  // namespace
}  // namespace recorder
