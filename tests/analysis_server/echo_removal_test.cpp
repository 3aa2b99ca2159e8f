// The client's echo taken out of the closer's track before it is heard: real
// speech of two voices through a room, heard by engines that answer one segment
// for each stretch of sound they receive.
#include <gtest/gtest.h>

#include "analysis_server/analysis.h"
#include "analysis_server/curl_transcription_engine.h"
#include "analysis_server/echo_removal.h"
#include "analysis_server/wav_track.h"
#include "analysis_server/webrtc_echo_canceller.h"
#include "tests/analysis_server/fake_engines.h"
#include "tests/analysis_server/speech_fixture.h"

namespace recorder {
namespace {

using testing::EchoCall;
using Span = std::pair<std::int64_t, std::int64_t>;

// The samples go over as raw bytes in the machine's own order, but the length is counted in
// samples, not bytes.
PcmTrack trackOf(const std::vector<std::int16_t>& samples) {
    return PcmTrack(reinterpret_cast<const unsigned char*>(samples.data()), samples.size());
}

struct Heard {
    std::vector<Span> closer;  // the closer's segments, in the closer's track's time
    bool echoRemoved = false;
};

// Uploads both tracks in one request body and keeps what was heard on the closer's side. The
// engine client and the Analysis are new at each call, so two calls on the same tracks differ only
// in the echo setting.
Heard hear(const EchoCall& call, EchoSetting setting) {
    // Static, so one server answers all the calls; it starts at the first and its default hearing
    // is never changed.
    static testing::FakeEngines engines;
    EngineSettings settings;
    settings.url = engines.url();
    settings.model = "modele-test";
    CurlTranscriptionEngine engine(settings);
    Analysis analysis(&engine, nullptr, 8192, {setting, webrtcEchoCanceller});
    const std::string body = testing::uploadBody(wavFile(call.closer), wavFile(call.client));
    // With the closer's track placed at 0, its segments' times compare directly with the stretches
    // in EchoCall.
    auto heard = analysis.transcribe({reinterpret_cast<const unsigned char*>(body.data()), body.size()},
                                     {{Side::closer, 0}, {Side::client, call.clientOffsetMs}});
    Heard out{{}, heard.echoRemoved};
    for (const auto& s : heard.transcript.segments)
        if (s.side == Side::closer) out.closer.emplace_back(s.startMs, s.endMs);
    return out;
}

// A partial overlap is enough, but touching is not: for the stretch 1000 to 2000, a segment 1900
// to 2500 counts and one 2000 to 2500 does not.
bool anyWithin(const std::vector<Span>& segments, Span stretch) {
    for (auto [start, end] : segments)
        if (start < stretch.second && end > stretch.first) return true;
    return false;
}

struct Case {
    int delayMs;
    double attenuationDb;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.delayMs << " ms, " << c.attenuationDb << " dB"; }

class EchoRemoval : public ::testing::TestWithParam<Case> {};

TEST_P(EchoRemoval, TheClientsEchoLeavesNoCloserSegmentWhileTheClosersOwnWordsStay) {
    const auto [delayMs, attenuationDb] = GetParam();
    const EchoCall call = testing::echoCall(delayMs, attenuationDb);

    const auto path = findEchoPath(trackOf(call.closer), trackOf(call.client), 0, call.clientOffsetMs);
    EXPECT_TRUE(path.heard()) << path.contrast;
    // The canceller is given the client's sound up to 60 ms ahead of the delay found.
    EXPECT_GE(double(path.delay) * 1000 / trackRate, delayMs - 10.0);
    // The delay is in frames at trackRate. For the 120 ms case the two bounds accept 110 to 180
    // ms.
    EXPECT_LE(double(path.delay) * 1000 / trackRate, delayMs + 60.0);

    const Heard raw = hear(call, EchoSetting::off);
    // Asserted, not expected: if the echo gave no segment even untreated, its absence after
    // removal would prove nothing.
    ASSERT_TRUE(anyWithin(raw.closer, call.clientAlone)) << "the fixture's echo is not heard without removal";
    EXPECT_FALSE(raw.echoRemoved);

    for (auto setting : {EchoSetting::automatic, EchoSetting::on}) {
        const Heard cleaned = hear(call, setting);
        EXPECT_TRUE(cleaned.echoRemoved);
        EXPECT_FALSE(anyWithin(cleaned.closer, call.clientAlone)) << "the client's sentence came back as the closer's";
        // These two checks catch a canceller that passes the one above by silencing the closer as
        // well.
        EXPECT_TRUE(anyWithin(cleaned.closer, call.closerAlone)) << "the closer alone was not heard";
        EXPECT_TRUE(anyWithin(cleaned.closer, call.bothCloser)) << "the closer's words were lost under the client's";
    }
}

INSTANTIATE_TEST_SUITE_P(DelayAndAttenuation, EchoRemoval,
                         ::testing::Values(Case{30, -6}, Case{30, -12}, Case{30, -20}, Case{120, -6}, Case{120, -12},
                                           Case{120, -20}, Case{250, -6}, Case{250, -12}, Case{250, -20}),
                         [](const auto& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so the minus sign is dropped: Case{30, -6} becomes 30ms_6dB.
                             return std::to_string(info.param.delayMs) + "ms_" +
                                    std::to_string(int(-info.param.attenuationDb)) + "dB";
                         });

TEST(EchoRemovalWithAHeadset, ATrackWithoutEchoIsHeardAsItIs) {
    // Without echo, -12 has no effect and 120 only lengthens clientAlone, which is not checked
    // here.
    const EchoCall call = testing::echoCall(120, -12, false);
    EXPECT_FALSE(findEchoPath(trackOf(call.closer), trackOf(call.client), 0, call.clientOffsetMs).heard());
    const Heard raw = hear(call, EchoSetting::off);
    ASSERT_TRUE(anyWithin(raw.closer, call.closerAlone));
    ASSERT_TRUE(anyWithin(raw.closer, call.bothCloser));
    const Heard automatic = hear(call, EchoSetting::automatic);
    EXPECT_FALSE(automatic.echoRemoved);
    // Equal to the millisecond: the same track gets the same segments from the engine, so a
    // difference would mean that the automatic setting had altered it.
    EXPECT_EQ(automatic.closer, raw.closer);
    // Forced on a clean track, the canceller still leaves the closer's words.
    const Heard forced = hear(call, EchoSetting::on);
    EXPECT_TRUE(forced.echoRemoved);
    EXPECT_TRUE(anyWithin(forced.closer, call.closerAlone));
    EXPECT_TRUE(anyWithin(forced.closer, call.bothCloser));
}

}  // namespace
}  // namespace recorder
