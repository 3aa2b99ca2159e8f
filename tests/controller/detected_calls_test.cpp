/*
 * Checks how the model turns reports of open microphones into an offer, a recording or a stop,
 * with a scripted capture and a clock moved by hand. Each test first builds the model through
 * startWithWhatsApp(), which the other helpers depend on, then plays the call with
 * microphoneOpen(). The results are read from the model's phase and detected call, and from what
 * FakeNotifier was asked to show or withdraw.
 */
#include <string>
#include <tuple>
#include <vector>

#include "tests/controller/model_fixture.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::CapturePhase;

// What the desktop's notifications were asked to show.
struct FakeNotifier : CallNotifier {
    // Every request is kept, in order, so a test can tell a call announced once from one announced
    // again.
    void callDetected(std::int32_t id, const std::string& application, bool recording) override {
        shown.emplace_back(id, application, recording);
    }
    void withdraw() override { ++withdrawn; }
    std::vector<std::tuple<std::int32_t, std::string, bool>> shown;
    int withdrawn = 0;
};

// WhatsApp (process 7) is listed; its helper 71 opens and closes the microphone.
class DetectedCalls : public testing::ModelTest {
protected:
    RecorderModel& startWithWhatsApp() {
        offerWhatsApp();
        auto services = ModelTest::services();
        services.notifier = &notifier;
        model = std::make_shared<RecorderModel>(services);
        return *model;
    }
    void microphoneOpen(bool open) {
        // The stream belongs to helper 71, but the offer has to name 7, the listed application. An
        // empty list means that no process records any more. Running the loop afterwards lets the
        // work this posts take place.
        model->captureStreamsChanged(open ? std::vector<CapturingProcess>{{{71, 7, 1}}} : std::vector<CapturingProcess>{});
        loop.runPending();
    }
    // Waiting for idle as well ends the wait as soon as a start fails, and the second test tells
    // the two apart. The start must already be under way: a model still idle can end the wait with
    // false.
    bool recording() {
        return loop.runUntil([&] { return model->phase() == Phase::recording || model->phase() == Phase::idle; }) &&
               model->phase() == Phase::recording;
    }

    FakeNotifier notifier;
};

TEST_F(DetectedCalls, ACallIsOfferedThenRecordedFromTheOfferAndTheOfferWithdrawn) {
    auto& m = startWithWhatsApp();
    // With no target chosen, the 7 expected after the recording starts can come only from the
    // offer.
    m.setTargetID(std::nullopt);
    // A player, or a program no list knows, is no call.
    m.captureStreamsChanged({{{99, 1}}});
    EXPECT_FALSE(m.detectedCall());
    microphoneOpen(true);
    ASSERT_TRUE(m.detectedCall());
    EXPECT_EQ(m.detectedCall()->id, 7);
    EXPECT_EQ(m.detectedCall()->name, "WhatsApp");
    ASSERT_EQ(notifier.shown.size(), 1u);
    EXPECT_EQ(notifier.shown[0], std::make_tuple(7, std::string("WhatsApp"), false));

    spawn(loop, m.recordDetectedCall(8));  // an offer that no longer stands
    loop.runPending();
    EXPECT_EQ(m.phase(), Phase::idle);
    spawn(loop, m.recordDetectedCall(7));
    ASSERT_TRUE(recording()) << m.notice();
    EXPECT_EQ(m.targetID(), 7);
    EXPECT_FALSE(m.detectedCall());
    // One withdrawal in all: the refused attempt with 8 added none.
    EXPECT_EQ(notifier.withdrawn, 1);
}

TEST_F(DetectedCalls, IgnoredTheCallIsNotOfferedAgainUntilItsMicrophoneCloses) {
    auto& m = startWithWhatsApp();
    microphoneOpen(true);
    m.ignoreDetectedCall(7);
    EXPECT_FALSE(m.detectedCall());
    EXPECT_EQ(notifier.withdrawn, 1);
    // The same microphone reported open again is still the ignored call; it takes a close and a
    // new opening to make another.
    microphoneOpen(true);
    EXPECT_FALSE(m.detectedCall());
    microphoneOpen(false);
    microphoneOpen(true);
    EXPECT_TRUE(m.detectedCall());
}

TEST_F(DetectedCalls, InAutomaticModeTheCallIsRecordedByItselfThenStoppedTenSecondsAfterItEnds) {
    auto& m = startWithWhatsApp();
    m.setCallDetection(true, true);
    EXPECT_EQ(preferences.booleans["autoRecordCalls"], true);
    microphoneOpen(true);
    ASSERT_TRUE(recording()) << m.notice();
    ASSERT_EQ(notifier.shown.size(), 1u);
    EXPECT_EQ(notifier.shown[0], std::make_tuple(7, std::string("WhatsApp"), true));

    // A mute of three seconds is no end.
    microphoneOpen(false);
    // The reopening has to cancel the countdown: one left running from the first silence would end
    // the recording 7 seconds into the next 20.
    loop.advance(3s);
    microphoneOpen(true);
    loop.advance(20s);
    EXPECT_EQ(m.phase(), Phase::recording);

    microphoneOpen(false);
    // 9.9 seconds, then 0.2 more, put the two checks on either side of the ten seconds.
    loop.advance(9900ms);
    EXPECT_EQ(m.phase(), Phase::recording) << "not before ten seconds";
    loop.advance(200ms);
    ASSERT_TRUE(loop.runUntil([&] { return m.phase() == Phase::idle; }));
    // Its first line; the fake capture, which delivered nothing, adds its own.
    const auto warning = m.calls().front().warning.value_or("");
    EXPECT_EQ(warning.substr(0, warning.find('\n')), "Appel terminé dans WhatsApp : l’enregistrement s’est arrêté.");
}

TEST_F(DetectedCalls, WithoutTheEndPreferenceOrAMicrophoneHeardTheRecordingGoesOn) {
    auto& m = startWithWhatsApp();
    // Recorded by hand before the call opened a microphone: its silence says nothing.
    spawn(loop, m.start());
    ASSERT_TRUE(recording());
    // Three times the delay after which a call that was heard would be stopped.
    loop.advance(30s);
    EXPECT_EQ(m.phase(), Phase::recording);
    // Heard, then silent, with the preference off.
    m.setCallDetection(false, false);
    EXPECT_EQ(preferences.booleans["stopAtCallEnd"], false);
    microphoneOpen(true);
    microphoneOpen(false);
    loop.advance(30s);
    EXPECT_EQ(m.phase(), Phase::recording);
    EXPECT_TRUE(notifier.shown.empty()) << "a recorded call is not offered";
}

}  // namespace
}  // namespace recorder
