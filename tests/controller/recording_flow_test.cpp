/*
 * Drives whole recordings through the controller on a fake platform and checks what remains in
 * memory, on disk and in the notice. Starts and stops are spawned on a manual loop, so a test has
 * to run that loop before it looks at the result. Time is under the test's control too: the wall
 * clock is a fixture field that sets the duration, and the loop's timers move only by advance().
 * The tests follow a call from a refused or failed start, through its tracks and offsets, to the
 * ways a recording can end and the analysis after it.
 */
#include <thread>

#include "model/records_json.h"
#include "tests/controller/model_fixture.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::CapturePhase;
using testing::FakeApplications;
using testing::readAll;

// The notice expected both when nothing is chosen and when the chosen application is not in the
// list.
constexpr const char* noTarget = "Choisis l’application d’appel. Ouvre WhatsApp, puis actualise la liste si nécessaire.";

class RecordingFlow : public testing::ModelTest {
protected:
    // WhatsApp is running before the model is built, so it is already the target and record() can
    // follow at once. The watch is added after start(), so `phases` holds nothing from the
    // construction.
    RecorderModel& startWithWhatsApp() {
        applications.running = {FakeApplications::app(4242, "WhatsApp")};
        capture.addApplication(4242, "WhatsApp");
        auto& m = start();
        phases.clear();
        watch = m.onChange([this] { phases.push_back(model->phase()); });
        return m;
    }

    // Starts a recording and lets it reach the recording phase.
    void record() {
        // A fatal assertion leaves only this helper, not the test that called it. The last check
        // prints the notice, which tells why the recording did not run.
        spawn(loop, model->start());
        ASSERT_TRUE(loop.runUntil([&] { return model->phase() != Phase::starting && model->phase() != Phase::idle; }));
        ASSERT_EQ(model->phase(), Phase::recording) << model->notice();
    }

    // Spawning the stop does not finish it: the tracks still have to close, so the loop runs until
    // the phase is idle again.
    void stopAndSettle(std::optional<std::string> reason = std::nullopt) {
        spawn(loop, model->stop(std::move(reason)));
        ASSERT_TRUE(loop.runUntil([&] { return model->phase() == Phase::idle; }));
    }

    // Reads the call's file directly and not through the model, so a test can compare what was
    // stored with what is in memory. The file must exist and decode.
    Call onDisk(const Uuid& id) { return decode<Call>(readAll(root() / id.text() / "appel.json")); }

    std::vector<Phase> phases;
    // Declared after `phases`, so it is destroyed before the vector its callback writes to.
    Signal::Subscription watch;
};

TEST_F(RecordingFlow, StartWithoutAChosenApplicationOnlySaysSo) {
    auto& m = start();
    spawn(loop, m.start());
    loop.runPending();
    EXPECT_EQ(m.notice(), noTarget);
    EXPECT_EQ(m.phase(), Phase::idle);

    applications.running = {FakeApplications::app(1, "Zoom")};
    m.refreshInputs();
    // Set after the refresh, because a refresh replaces a choice that is no longer running.
    m.setTargetID(99);  // an application that has quit
    spawn(loop, m.start());
    loop.runPending();
    EXPECT_EQ(m.notice(), noTarget);
    EXPECT_TRUE(m.calls().empty());
}

TEST_F(RecordingFlow, ARefusedPermissionLeavesNoTrace) {
    auto& m = startWithWhatsApp();
    permissions.refusal = "Autorise le microphone pour Recorder dans Réglages Système → Confidentialité et sécurité.";
    spawn(loop, m.start());
    loop.runPending();
    // Each notification comes before its change: the phase it sees last before idle is starting.
    EXPECT_NE(std::find(phases.begin(), phases.end(), Phase::starting), phases.end());
    EXPECT_EQ(m.phase(), Phase::idle);
    EXPECT_EQ(m.notice(), *permissions.refusal);
    EXPECT_TRUE(m.calls().empty());
    // is_empty throws if the path does not exist, so this also needs the history directory itself
    // to be there.
    EXPECT_TRUE(std::filesystem::is_empty(root()));
}

TEST_F(RecordingFlow, ACaptureThatCannotStartKeepsTheCallAsSaved) {
    auto& m = startWithWhatsApp();
    capture.startFailure = "Le serveur audio a refusé le flux.";
    spawn(loop, m.start());
    // The phase is idle before the spawned start has run as well, so the wait also asks for a call
    // in the list.
    ASSERT_TRUE(loop.runUntil([&] { return m.phase() == Phase::idle && !m.calls().empty(); }));
    EXPECT_EQ(m.notice(), "Le serveur audio a refusé le flux.");
    const Call& call = m.calls().front();
    EXPECT_EQ(call.phase, Call::Phase::saved);
    EXPECT_EQ(call.warning, "Le serveur audio a refusé le flux.");
    EXPECT_EQ(call.durationMs, 0);
    EXPECT_TRUE(call.offsets.empty());
    // The whole call is compared, so the warning and the saved phase must have reached the disk
    // too.
    EXPECT_EQ(onDisk(call.id), call);
    EXPECT_EQ(m.selected(), call.id);
    EXPECT_TRUE(capture.stopped) << "the half-started session is closed";
    EXPECT_FALSE(m.activeCall());
}

TEST_F(RecordingFlow, RecordsAndStoresTheCallThenAnalysesIt) {
    auto& m = startWithWhatsApp();
    m.setMicrophoneID("micro-usb");
    m.setRecordVideo(false);
    record();
    ASSERT_TRUE(m.activeCall());
    // A copy, since there is no active call left to read it from after the stop.
    const Uuid id = m.activeCall()->id;
    EXPECT_TRUE(m.isRecording(*m.activeCall()));
    EXPECT_EQ(m.calls().front().phase, Call::Phase::recording) << "stored before the capture starts";
    EXPECT_EQ(preferences.texts["microphoneID"], "micro-usb");
    EXPECT_EQ(preferences.booleans["recordVideo"], false);

    capture.deliverTone(SampleKind::audio, 10.0);
    ASSERT_TRUE(loop.runUntil([&] { return m.levels().client > 0; }));
    std::this_thread::sleep_for(250ms);  // levels are reported at most five times a second
    capture.deliverTone(SampleKind::microphone, 10.25);
    ASSERT_TRUE(loop.runUntil([&] { return m.levels().closer > 0; }));
    // Offsets count in milliseconds from the track that began first: the client at 10.0 s gives 0,
    // the microphone at 10.25 s gives 250.
    const std::map<std::string, std::int64_t> offsets{{"client", 0}, {"closer", 250}};
    ASSERT_TRUE(loop.runUntil([&] { return onDisk(id).offsets == offsets; }))
        << "both tracks have begun: a crash from now on keeps them aligned";
    EXPECT_EQ(onDisk(id).phase, Call::Phase::recording);

    // The model reads the time from this field, so the real 250 ms sleep above adds nothing and
    // the duration is exactly 90,500 ms.
    clock += std::chrono::milliseconds(90500);
    stopAndSettle();
    const Call& call = m.calls().front();
    EXPECT_EQ(call.id, id);
    EXPECT_EQ(call.durationMs, 90500) << "measured from the moment capture began";
    EXPECT_EQ(call.offsets, offsets);
    // The streamed value is evaluated only when the check fails, that is, when there is a warning
    // to dereference.
    EXPECT_FALSE(call.warning) << *call.warning;
    EXPECT_EQ(m.selected(), id);
    EXPECT_FALSE(m.activeCall());
    // A WAV header alone takes 44 bytes, so a larger file holds samples.
    EXPECT_TRUE(std::filesystem::file_size(root() / id.text() / "client.wav") > 44);

    // The analysis starts by itself; without a token it ends failed on the call.
    ASSERT_TRUE(loop.runUntil([&] { return m.calls().front().phase == Call::Phase::failed && m.analyzing().empty(); }));
    EXPECT_EQ(m.calls().front().error, "Démarre le serveur local ou renseigne le jeton dans Réglages.");
    EXPECT_EQ(onDisk(id).phase, Call::Phase::failed);
}

TEST_F(RecordingFlow, StartAndStopOnlyActInTheirPhase) {
    auto& m = startWithWhatsApp();
    spawn(loop, m.stop());
    loop.runPending();
    EXPECT_TRUE(m.calls().empty());
    record();
    // A marker: had the second start or the analysis set a notice, this text would be gone.
    m.setNotice("avant");
    spawn(loop, m.start());
    spawn(loop, m.analyze(m.activeCall()->id));
    loop.runPending();
    EXPECT_EQ(m.notice(), "avant") << "a start while recording changes nothing";
    EXPECT_EQ(m.calls().size(), 1u);
    EXPECT_TRUE(m.analyzing().empty()) << "the call being recorded is not analysed";
}

TEST_F(RecordingFlow, TheTwoHourLimitStopsTheRecording) {
    auto& m = startWithWhatsApp();
    record();
    // Only the microphone gets sound, which is why the warning has a second line, about the
    // client, after the reason for the stop.
    capture.deliverTone(SampleKind::microphone, 1.0);
    loop.advance(2h);
    ASSERT_TRUE(loop.runUntil([&] { return m.phase() == Phase::idle; }));
    EXPECT_EQ(m.calls().front().warning, "Durée maximale de deux heures atteinte.\nClient · aucun flux reçu.");
}

TEST_F(RecordingFlow, AStoppedRecordingIsNeverStoppedByTheLimit) {
    auto& m = startWithWhatsApp();
    record();
    stopAndSettle();
    EXPECT_EQ(loop.pendingTimers(), 0u) << "the limit was cancelled";
    record();
    loop.advance(1h);
    EXPECT_EQ(m.phase(), Phase::recording) << "the first recording's limit does not end the second";
}

TEST_F(RecordingFlow, APlatformInterruptionStopsWithItsReason) {
    auto& m = startWithWhatsApp();
    record();
    // Calls the handler the model gave to the capture, as the platform would when a stream dies.
    capture.handlers.stopped(StreamPart::soundServer, "Périphérique débranché");
    ASSERT_TRUE(loop.runUntil([&] { return m.phase() == Phase::idle; }));
    ASSERT_TRUE(m.calls().front().warning);
    // rfind from position 0 can match only at the very start, so this tests a prefix. The prefix
    // ends in a newline because the warnings about the tracks follow the reason.
    EXPECT_EQ(m.calls().front().warning->rfind("Capture interrompue par le serveur de son · Périphérique débranché\n", 0), 0u);
}

TEST_F(RecordingFlow, LevelsArrivingAfterTheRecordingAreDropped) {
    auto& m = startWithWhatsApp();
    record();
    const auto before = m.levels();
    // Its level reaches the loop while the stop waits for the tracks to close.
    capture.whileStopping = [&] { capture.deliverTone(SampleKind::microphone, 3.0, 0.9); };
    stopAndSettle();
    loop.runPending();
    EXPECT_EQ(m.levels(), before);
}

TEST_F(RecordingFlow, AFailedSaveAtStopKeepsTheCallAsStoredAtStart) {
    auto& m = startWithWhatsApp();
    record();
    const Uuid id = m.activeCall()->id;
    // The user deletes the call's directory and a file takes its name.
    std::filesystem::remove_all(root() / id.text());
    // With a plain file in the directory's place, nothing can be written beneath that path and the
    // final save fails.
    testing::writeAll(root() / id.text(), "");
    stopAndSettle();
    EXPECT_FALSE(m.notice().empty());
    EXPECT_EQ(m.calls().front().phase, Call::Phase::recording);
    // Gives an analysis the chance to start, so that the empty list below means something.
    loop.runPending();
    EXPECT_TRUE(m.analyzing().empty()) << "no analysis starts";
}

}  // namespace
}  // namespace recorder
