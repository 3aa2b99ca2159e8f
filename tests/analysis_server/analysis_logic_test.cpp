// The analysis server's logic on real speech and on engine answers, without HTTP.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "analysis_server/answer_error.h"
#include "analysis_server/call_queue.h"
#include "analysis_server/coaching.h"
#include "analysis_server/engine_answers.h"
#include "analysis_server/engine_pool.h"
#include "analysis_server/speech_chunks.h"
#include "analysis_server/speech_regions.h"
#include "analysis_server/transcript_merge.h"
#include "analysis_server/wav_track.h"
#include "model/errors.h"
#include "model/records_json.h"
#include "tests/analysis_server/speech_fixture.h"

namespace recorder {
namespace {

using testing::callSentences;
using testing::speechTrack;

// The second argument counts samples, not bytes, although the pointer is to bytes.
PcmTrack trackOf(const std::vector<std::int16_t>& samples) {
    return PcmTrack(reinterpret_cast<const unsigned char*>(samples.data()), samples.size());
}

// Widens before multiplying and rounds down: half of trackRate gives 500.
std::int64_t ms(std::size_t frame) { return std::int64_t(frame) * 1000 / trackRate; }

TEST(SpeechRegions, FindEachSentenceOfRealSpeechWithItsEndsInside) {
    const auto& s = callSentences();
    auto track = speechTrack({{1.0, s[0]}, {7.5, s[1]}, {15.0, s[2]}, {22.0, s[3]}}, 30.0);
    auto regions = speechRegions(trackOf(track.samples));
    ASSERT_EQ(regions.size(), 4u);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        // A region must contain its whole sentence, with at most 200 ms to spare before it and 400
        // ms after, so no word is clipped and little silence is added.
        EXPECT_LE(ms(regions[i].start), track.spans[i].first) << i;
        EXPECT_GE(ms(regions[i].start), track.spans[i].first - 200) << i;
        EXPECT_GE(ms(regions[i].end), track.spans[i].second) << i;
        EXPECT_LE(ms(regions[i].end), track.spans[i].second + 400) << i;
    }
    // A silent track, hiss or digital zero, has no speech.
    EXPECT_TRUE(speechRegions(trackOf(speechTrack({}, 10.0).samples)).empty());
    EXPECT_TRUE(speechRegions(trackOf(std::vector<std::int16_t>(16000, 0))).empty());
}

TEST(SpeechChunks, StayUnderTheLimitCutInSilenceAndMapTimesBackFromSampleCounts) {
    const auto& s = callSentences();
    std::vector<testing::PlacedSentence> placed;
    // Eight starts from 1 to 64 s, nine seconds apart; the modulo reuses the sentences when there
    // are fewer than eight.
    for (int i = 0; i < 8; ++i) placed.push_back({1.0 + 9.0 * i, s[i % s.size()]});
    auto track = speechTrack(placed, 75.0);
    const PcmTrack pcm = trackOf(track.samples);
    const std::size_t longest = 12 * trackRate;
    // Splitting comes first so that no single region exceeds the limit; the grouping can then fill
    // chunks with whole regions.
    auto chunks = speechChunks(splitLongRegions(pcm, speechRegions(pcm), longest), longest);
    ASSERT_GE(chunks.size(), 3u);
    std::size_t regionCount = 0;
    for (const auto& chunk : chunks) {
        EXPECT_LE(chunk.frames(), longest);
        // The WAV sent holds each region's samples with half a second of silence between them.
        const std::string wav = chunk.wav(pcm);
        const PcmTrack sent = readWavTrack({reinterpret_cast<const unsigned char*>(wav.data()), wav.size()}, "du closer");
        ASSERT_EQ(sent.frames(), chunk.frames());
        std::size_t at = 0;
        for (std::size_t r = 0; r < chunk.regions.size(); ++r) {
            if (r > 0) {
                EXPECT_EQ(sent[at + chunkGap / 2], 0);
                at += chunkGap;
            }
            const auto& region = chunk.regions[r];
            for (std::size_t i = 0; i < region.length(); i += 997) ASSERT_EQ(sent[at + i], pcm[region.start + i]);
            at += region.length();
        }
        regionCount += chunk.regions.size();
    }
    // One region per sentence: a lost, repeated or split region would change this total.
    EXPECT_EQ(regionCount, 8u);
    // The first sample of a later region of a later chunk maps back to that region's start.
    const auto& chunk = chunks[1];
    // Time within the chunk's own audio, in seconds: the first region's length plus one gap. This
    // needs chunks[1] to hold at least two regions.
    double at = double(chunk.regions[0].length() + chunkGap) / trackRate;
    EXPECT_EQ(chunk.startInTrackMs(at), ms(chunk.regions[1].start));
    // In the silence between them: a start goes to the later region, an end to the earlier one.
    EXPECT_EQ(chunk.startInTrackMs(at - 0.1), ms(chunk.regions[1].start));
    // Going back 0.1 s stays within the half-second gap. Sending the end to the later region would
    // stretch a phrase across silence that was left out of the chunk.
    EXPECT_EQ(chunk.endInTrackMs(at - 0.1), ms(chunk.regions[0].end));
    EXPECT_EQ(chunk.startInTrackMs(at + 1.0), ms(chunk.regions[1].start) + 1000);
}

TEST(SpeechChunks, ALongStretchWithoutPauseIsCutAtItsQuietestPoint) {
    // The level is even except at 17 s, so the expected cut is unique. It leaves pieces of 17 s
    // and 13 s, both within the 20 s limit.
    std::vector<std::int16_t> samples(30 * trackRate, 8000);
    for (std::size_t i = 17 * trackRate; i < 17 * trackRate + 320; ++i) samples[i] = 100;  // one quieter 20 ms
    const PcmTrack pcm = trackOf(samples);
    auto pieces = splitLongRegions(pcm, {{0, samples.size()}}, 20 * trackRate);
    ASSERT_EQ(pieces.size(), 2u);
    // The cut falls on the first quiet sample and the next piece begins there, so no sample is
    // lost or doubled.
    EXPECT_EQ(pieces[0], (SampleRange{0, 17 * trackRate}));
    EXPECT_EQ(pieces[1], (SampleRange{17 * trackRate, samples.size()}));
}

TEST(TranscriptMerge, ShiftsSortsNumbersAndNamesMissingAndFailedSides) {
    std::map<Side, SideHearing> sides;
    // Bonjour starts at 2000 while Allô, on the same side, runs to 2500, so its start moves to
    // 2500. The blank text is dropped and takes no number.
    sides[Side::closer] = {SideHearing::State::heard, {{2000, 3000, " Bonjour "}, {500, 2500, "Allô"}, {4000, 4100, "  "}}, ""};
    sides[Side::client] = {SideHearing::State::heard, {{0, 900, "Oui"}}, ""};
    // The client's 0 to 900 becomes 1500 to 2400. It keeps its overlap with Allô because it is the
    // other side. The order by start is then 500, 1500, 2500, numbered from 1.
    auto transcript = mergeTranscript(sides, {{Side::closer, 0}, {Side::client, 1500}});
    EXPECT_EQ(encode(transcript),
              R"({"missing":[],"segments":[{"endMs":2500,"id":1,"side":"closer","startMs":500,"text":"Allô"},)"
              R"({"endMs":2400,"id":2,"side":"client","startMs":1500,"text":"Oui"},)"
              R"({"endMs":3000,"id":3,"side":"closer","startMs":2500,"text":"Bonjour"}]})");

    // A failed side carries its reason. With the closer absent no side was heard, so the reason
    // ends up in the 502 error instead of a transcript.
    sides[Side::client] = {SideHearing::State::failed, {}, "piste du client : délai dépassé."};
    sides.erase(Side::closer);
    try {
        mergeTranscript(sides, {});
        ADD_FAILURE() << "a transcript without any heard side";
    } catch (const AnswerError& error) {
        EXPECT_EQ(error.status(), 502);
        EXPECT_NE(std::string(error.what()).find("délai dépassé"), std::string::npos);
    }
    // One heard side is enough for a transcript. A side that was tried and failed is listed in
    // failed; one that is absent from the map is listed in missing.
    sides[Side::closer] = {SideHearing::State::heard, {{0, 10, "Oui"}}, ""};
    auto partial = mergeTranscript(sides, {});
    EXPECT_EQ(partial.failed, std::vector<Side>{Side::client});
    EXPECT_TRUE(partial.missing.empty());
    sides.erase(Side::client);
    auto alone = mergeTranscript(sides, {});
    EXPECT_EQ(alone.missing, std::vector<Side>{Side::client});
    // With nothing failed the list is unset, not empty, which matches its absence from the JSON
    // above.
    EXPECT_FALSE(alone.failed.has_value());
}

TEST(EngineAnswers, ReadEveryShapeTheEnginesGive) {
    auto openai = readTranscription(
        R"({"text":"x","segments":[{"id":0,"start":0.5,"end":1.25,"text":" Bonjour","avg_logprob":-0.3,"no_speech_prob":0.02},)"
        R"({"id":1,"start":2,"end":3,"text":"Merci","avg_logprob":-1.3,"no_speech_prob":0.9}]})");
    ASSERT_EQ(openai.size(), 2u);
    EXPECT_DOUBLE_EQ(openai[0].end, 1.25);
    EXPECT_FALSE(heardNoSpeech(openai[0]));
    EXPECT_TRUE(heardNoSpeech(openai[1]));
    // These times are nanoseconds: 1,500,000,000 must come out as 1.5 s.
    auto localAi = readTranscription(R"({"segments":[{"id":0,"start":500000000,"end":1500000000,"text":"Oui"}]})");
    EXPECT_DOUBLE_EQ(localAi.at(0).end, 1.5);
    EXPECT_TRUE(readTranscription(R"({"text":" "})").empty());

    // Non-blank text without segments is a failure, because it has no times; blank text alone is
    // an empty result.
    for (const char* bad : {"<html></html>", R"({"text":"Bonjour"})", R"({"segments":[{"start":1}]})", "[]"})
        EXPECT_THROW(readTranscription(bad), EngineFailure) << bad;

    EXPECT_EQ(engineErrorMessage(R"({"error":{"message":"quota","type":"x"}})"), "quota");
    EXPECT_EQ(engineErrorMessage(R"({"error":"failed to read WAV file"})"), "failed to read WAV file");
    EXPECT_EQ(engineErrorMessage("Internal Server Error"), std::nullopt);
    EXPECT_EQ(chatContent(R"({"choices":[{"message":{"content":"{}"}}]})"), "{}");
    EXPECT_THROW(chatContent(R"({"choices":[]})"), EngineFailure);
}

Transcript longTranscript(int count) {
    Transcript transcript;
    for (int i = 1; i <= count; ++i)
        transcript.segments.push_back({i, i % 2 ? Side::closer : Side::client, i * 4000, i * 4000 + 3000,
                                       "Nous avons parlé du budget et du calendrier de déploiement, phrase " + std::to_string(i)});
    return transcript;
}

TEST(Coaching, ATranscriptThatDoesNotFitIsCutIntoPartsThatDo) {
    auto transcript = longTranscript(600);
    EXPECT_EQ(coachingParts(transcript, 1'000'000).size(), 1u);
    auto parts = coachingParts(transcript, 4096);
    ASSERT_GT(parts.size(), 3u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Estimated with the part's real number and total, a request may take at most 2048 of the
        // 4096 tokens.
        EXPECT_LE(partRequest(parts[i], i + 1, parts.size()).estimatedTokens() + 2048, 4096u) << i;
        total += parts[i].size();
    }
    EXPECT_EQ(total, 600u);
    EXPECT_EQ(parts[1].front().id, parts[0].back().id + 1);
}

TEST(Coaching, AnswersAreReadStrictlyAndKeepOnlyProofsOfRealSegments) {
    auto transcript = longTranscript(3);
    // With three segments, proof 42 and proof 0 point to nothing and are dropped; the others keep
    // their order.
    auto insights = readInsights(
        R"({"resume":"R","besoins":[{"observation":"o","conseil":"c","preuves":[1,42,3]}],"objections":[],)"
        R"("engagements":[],"prochaine_action":{"observation":"o","conseil":"c","preuves":[0,2]},"points_forts":[],"coaching":[]})",
        transcript);
    EXPECT_EQ(insights.besoins.at(0).preuves, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(insights.prochaine_action->preuves, std::vector<std::int64_t>{2});
    EXPECT_FALSE(readInsights(R"({"resume":"R","besoins":[],"objections":[],"engagements":[],)"
                              R"("prochaine_action":null,"points_forts":[],"coaching":[]})",
                              transcript)
                     .prochaine_action);
    // Leaving keys out is different from null: without prochaine_action and coaching the answer is
    // refused.
    EXPECT_THROW(readInsights(R"({"resume":"R","besoins":[],"objections":[],"engagements":[],"points_forts":[]})", transcript),
                 DecodingError);

    // The request asks for the nested strict json_schema form, every key required.
    auto body = partRequest(transcript.segments, 1, 1).body();
    EXPECT_EQ(body["response_format"]["type"], "json_schema");
    EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
    EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["required"].size(), 7u);
    EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["additionalProperties"], false);
}

// A clock the test moves by hand.
struct HandClock {
    CallQueue::Clock::time_point at{};
    // The function keeps a pointer to this object, so the clock must outlive the queue and must
    // not be moved. Declaring it before the queue ensures the first.
    std::function<CallQueue::Clock::time_point()> now() {
        return [this] { return at; };
    }
    void pass(double seconds) {
        at += std::chrono::duration_cast<CallQueue::Clock::duration>(std::chrono::duration<double>(seconds));
    }
};

// The expected numbers fit one calculation: time spent so far, divided by audio heard whole, times
// half of the running call's 600 s. One call of 600 s heard in 60 s gives 60 / 600 × 300 = 30 s. A
// further 60 s, from a failed call or from the current one, gives 120 / 600 × 300 = 60 s, over the
// limit of 40. Two whole calls give 120 / 1800 × 300 = 20 s. With no audio heard whole there is no
// rate, so no wait and no refusal.
TEST(CallQueue, TheWaitIsLearntFromTheCallsHeardWholeOnly) {
    struct Done {
        double audio, seconds;
        bool whole;
    };
    struct Case {
        const char* name;
        std::vector<Done> done;  // one after the other
        double heardFor;         // a call of 600 s then heard for that long already
        std::optional<long> wait;
        bool refused;  // over a limit of 40 s
    };
    const std::vector<Case> cases = {
        {"nothing heard yet", {}, 0, std::nullopt, false},
        {"a call heard at ten times real time", {{600, 60, true}}, 0, 30, false},
        {"the call being heard counts half, and its time so far", {{600, 60, true}}, 60, 60, true},
        {"a failed call adds its time, never its audio", {{600, 60, true}, {600, 60, false}}, 0, 60, true},
        {"failures alone teach nothing", {{600, 1, false}, {300, 1, false}}, 0, std::nullopt, false},
        {"two calls whole", {{600, 60, true}, {1200, 60, true}}, 0, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandClock clock;
        CallQueue queue(1, std::chrono::seconds(40), clock.now());
        for (const auto& done : c.done) {
            // The turn is given back at the end of each pass; the queue has one place, so
            // otherwise the next awaitTurn would block.
            auto turn = queue.awaitTurn("Marie Dupont", done.audio);
            clock.pass(done.seconds);
            if (done.whole) turn.heardWhole();
        }
        auto turn = queue.awaitTurn("Marie Dupont", 600);
        clock.pass(c.heardFor);
        const auto wait = queue.expectedWait();
        EXPECT_EQ(wait ? std::optional<long>(wait->count()) : std::nullopt, c.wait);
        EXPECT_EQ(queue.refusal().has_value(), c.refused);
    }
}

TEST(CallQueue, TheNextCallIsTheEarliestOfTheSellersWithFewestCallsHeard) {
    CallQueue queue(2, std::chrono::hours(1));
    // The optional lets this turn end early through reset, while second keeps A at one call heard.
    std::optional<CallQueue::Turn> first = queue.awaitTurn("A", 60);
    auto second = queue.awaitTurn("A", 60);
    std::mutex mutex;
    std::vector<std::string> admitted;
    std::vector<std::thread> callers;
    const std::vector<std::pair<std::string, std::string>> arrivals = {{"A", "A3"}, {"B", "B1"}, {"A", "A4"}, {"C", "C1"}};
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        callers.emplace_back([&, i] {
            // The name is recorded while the turn is still held. A single place is being passed
            // on, so the list has the order of admission.
            auto turn = queue.awaitTurn(arrivals[i].first, 60);
            std::lock_guard lock(mutex);
            admitted.push_back(arrivals[i].second);
        });
        // Each arrives after the one before.
        while (queue.waiting() < i + 1) std::this_thread::yield();
    }
    // One place frees: A still has a call heard, B and C none.
    first.reset();
    for (auto& caller : callers) caller.join();
    // B and C have no call heard, so B1 and C1 pass A3, which arrived first; among equals the
    // earlier arrival wins.
    EXPECT_EQ(admitted, (std::vector<std::string>{"B1", "C1", "A3", "A4"}));
}

}  // namespace
TEST(EngineScheduler, ACaptionIsServedBeforeTheChunksWaitingForTheEngine) {
    EngineScheduler scheduler(1, 1, std::chrono::seconds(60));
    const std::vector<bool> none(1, false);
    // Holds the only engine so that both requests below have to wait.
    const std::size_t busy = scheduler.acquire(none);
    std::vector<std::string> served;
    std::mutex mutex;
    auto request = [&](const std::string& name, bool first) {
        const std::size_t engine = scheduler.acquire(none, first);
        {
            std::lock_guard lock(mutex);
            served.push_back(name);
        }
        scheduler.release(engine, false);
    };
    // launch::async forces a thread; a deferred call would not start before get, and the loop on
    // waiting() would not end.
    auto chunk = std::async(std::launch::async, request, "chunk", false);
    while (scheduler.waiting() < 1) std::this_thread::yield();
    auto caption = std::async(std::launch::async, request, "caption", true);
    while (scheduler.waiting() < 2) std::this_thread::yield();
    scheduler.release(busy, false);
    chunk.get();
    caption.get();
    EXPECT_EQ(served, (std::vector<std::string>{"caption", "chunk"}));
}

}  // namespace recorder
