// Captions during a recording, against a local server on 127.0.0.1 that answers /v1/live.
#include <cmath>

#include "tests/controller/model_fixture.h"
#include "tests/support/analysis_server.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::CapturePhase;

// The client's side speaking for `seconds` from `at`, then a pause: 16 kHz buffers of 0.1 s of a
// tone that rises and falls as syllables do.
void speak(testing::ScriptedSource& capture, SampleKind kind, double at, double seconds) {
    // Runs one second past `seconds`, so speak(…, 10.0, 1.5) delivers about 2.5 s: tone for the
    // first 1.5 s, then buffers of zeros for the pause.
    for (double t = 0; t < seconds + 1.0; t += 0.1) {
        auto samples = std::make_shared<std::vector<std::int16_t>>(1600);
        for (std::size_t i = 0; i < samples->size(); ++i) {
            // Time counts from the track's clock and not from the buffer's start, so both sines
            // run on without a jump from one buffer to the next.
            const double time = at + t + double(i) / 16000;
            // The loudness swings four times a second between 0.2 × 0.3 = 0.06 and 1.0 × 0.3 = 0.3
            // of full scale.
            const double voice = t < seconds ? (0.6 + 0.4 * std::sin(2 * M_PI * 4 * time)) * 0.3 : 0.0;
            (*samples)[i] = static_cast<std::int16_t>(32767 * voice * std::sin(2 * M_PI * 220 * time));
        }
        SampleBuffer buffer;
        buffer.frames = 1600;
        buffer.presentationTime = MediaTime::fromSeconds(at + t);
        buffer.format = StreamFormat{16000, StreamFormat::linearPCM, StreamFormat::isSignedInteger, 16};
        buffer.buffers = {{1, 3200, samples->data()}};
        // The buffer list holds a bare pointer into the vector; sharing ownership here keeps the
        // samples alive after this pass of the loop ends.
        buffer.storage = samples;
        capture.deliver(kind, buffer);
    }
}

class LiveFlow : public testing::ModelTest {
protected:
    // The application must be offered before start() builds the model, and the endpoint and the
    // captions switch are set before the recording begins. The wait uses EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value.
    RecorderModel& recordWithCaptions(const std::string& endpoint) {
        offerWhatsApp();
        start();
        model->saveSettings({endpoint, "jeton"});
        model->setLiveCaptions(true);
        spawn(loop, model->start());
        EXPECT_TRUE(loop.runUntil([&] { return model->phase() == Phase::recording; }));
        return *model;
    }
};

// No cards are stored here, so the model works with exampleCards(), and the card's text comes from
// there.
TEST_F(LiveFlow, TheClientsSpeechBecomesACaptionAndItsTriggerBringsTheCard) {
    testing::AnalysisServer server;
    server.answer("/v1/live", {200, R"({"segments":[{"id":1,"side":"client","startMs":0,"endMs":900,)"
                                    R"("text":"C’est trop cher pour nous."}],"missing":[]})"});
    auto& m = recordWithCaptions(server.endpoint());
    ASSERT_TRUE(m.captions());
    speak(capture, SampleKind::audio, 10.0, 1.5);
    ASSERT_TRUE(loop.runUntil([&] { return !m.captions()->lines(Side::client).empty(); }));
    EXPECT_EQ(m.captions()->lines(Side::client), std::vector<std::string>{"C’est trop cher pour nous."});
    ASSERT_TRUE(m.shownCard());
    EXPECT_EQ(m.shownCard()->text, "Reformule la valeur avant de parler de remise.");
    auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/v1/live");
    // The body is a WAV file. The check below drops its 44 header bytes and divides by 32000, the
    // bytes in a second of 16 kHz mono 16-bit sound: 1.7 s is 54,400 bytes.
    EXPECT_EQ(received[0].body.substr(0, 4), "RIFF");
    // 1.5 s of speech, from the track's first frame, and a little of the pause after it.
    EXPECT_NEAR(double(received[0].body.size() - 44) / 32000, 1.7, 0.03);
    m.closeAnswerCard();
    EXPECT_FALSE(m.shownCard());

    spawn(loop, m.stop());
    ASSERT_TRUE(loop.runUntil([&] { return m.phase() == Phase::idle; }));
    EXPECT_FALSE(m.captions()) << "captions live as long as the recording";
}

TEST_F(LiveFlow, AServerWithoutCaptionsTurnsThemOffForTheCallAndSaysWhy) {
    testing::AnalysisServer server;  // knows no path: 404
    auto& m = recordWithCaptions(server.endpoint());
    speak(capture, SampleKind::audio, 10.0, 1.0);
    ASSERT_TRUE(loop.runUntil([&] { return !m.captions(); }));
    EXPECT_EQ(m.phase(), Phase::recording);
    EXPECT_EQ(m.notice(), "") << "no error";
    EXPECT_NE(m.liveStatus(), "");
    // The first speech and its pause cover 10.0 to 12.0, so this one follows on the same clock.
    speak(capture, SampleKind::audio, 12.0, 1.0);
    loop.runPending();
    EXPECT_EQ(server.received().size(), 1u) << "nothing more is sent";
}

// Three stored states are told apart: unreadable text, an empty list and no entry. Each start()
// builds a new model on the same preferences, so the previous one is ended first.
TEST_F(LiveFlow, DamagedCardsFallBackToNoneWithAWarningAndTheExamplesComeOnlyOnFirstStart) {
    preferences.texts["answerCards"] = R"([{"declencheurs":["prix"],)";
    auto& m = start();
    EXPECT_TRUE(m.answerCards().empty());
    EXPECT_NE(m.notice(), "");
    end(model);
    preferences.texts["answerCards"] = "[]";
    EXPECT_TRUE(start().answerCards().empty()) << "all deleted stays so";
    end(model);
    preferences.texts.erase("answerCards");
    EXPECT_EQ(start().answerCards(), exampleCards());
}

}  // namespace
}  // namespace recorder
