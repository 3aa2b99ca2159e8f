/*
 * Checks the queue that decides which stretch of sound is sent for captions, and the lines kept
 * from the answers. offer(), answered() and failed() each return the stretch to send now, or
 * nothing, so the tests follow the queue through their results.
 */
#include "controller/live_captions.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

// The bytes differ with the time, as in {2000, "RIFF2000"}, so equality shows which stretch came
// out.
LiveCaptions::Stretch stretch(std::int64_t at) { return {at, "RIFF" + std::to_string(at)}; }

Transcript::Segment heard(Side side, const std::string& text) { return {1, side, 0, 0, text}; }

TEST(LiveCaptions, OneStretchInFlightPerSideAndTheNewestWaitingInPlaceOfOlderOnes) {
    LiveCaptions captions;
    EXPECT_EQ(captions.offer(Side::client, stretch(0)), stretch(0));
    EXPECT_EQ(captions.offer(Side::closer, stretch(100)), stretch(100)) << "each side has its own";
    // 1000 waits behind 0, then 2000 replaces it: one dropped.
    EXPECT_EQ(captions.offer(Side::client, stretch(1000)), std::nullopt);
    EXPECT_EQ(captions.offer(Side::client, stretch(2000)), std::nullopt);
    EXPECT_EQ(captions.dropped(), 1u);
    // A slow engine answers: the newest stretch goes, the one it replaced never does.
    EXPECT_EQ(captions.answered(Side::client, {heard(Side::client, "Bonjour.")}), stretch(2000));
    EXPECT_EQ(captions.answered(Side::client, {}), std::nullopt);
    EXPECT_EQ(captions.offer(Side::client, stretch(3000)), stretch(3000)) << "nothing in flight any more";
    // A failure frees the side as an answer does, so 4000 goes at once.
    EXPECT_EQ(captions.failed(Side::client), std::nullopt);
    EXPECT_EQ(captions.offer(Side::client, stretch(4000)), stretch(4000));
}

TEST(LiveCaptions, EachSideKeepsItsLastLines) {
    LiveCaptions captions;
    captions.offer(Side::client, stretch(0));
    captions.answered(Side::client, {heard(Side::client, " Bonjour. "), heard(Side::client, "  "),
                                     heard(Side::client, "C’est trop cher pour nous."), heard(Side::client, "Vraiment.")});
    // Of the four segments heard, the last two remain.
    EXPECT_EQ(captions.lines(Side::client), (std::vector<std::string>{"C’est trop cher pour nous.", "Vraiment."}));
    EXPECT_TRUE(captions.lines(Side::closer).empty());
}

}  // namespace
}  // namespace recorder
