/*
 * Runs the wait for a movie's outcome on a hand-advanced clock, so a seven-second limit costs no
 * real time. A coroutine awaits finish and stores its result in the fixture's warning and done,
 * while the tests report outcomes before or during the wait and advance the loop in steps of 0.1
 * s. The last outcome reported in time decides the warning.
 */
#include "capture/screen/movie_recording.h"

#include <gtest/gtest.h>

#include "async/manual_loop.h"
#include "async/task.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;

const std::string timeOut = "La vidéo n’a pas confirmé sa finalisation. Les pistes audio restent accessibles.";

class Movie : public ::testing::Test {
protected:
    ManualLoop loop;
    MovieRecording movie{loop};
    bool done = false;
    std::optional<std::string> warning;

    void beginFinish() {
        // The references are parameters, not captures: parameters are kept in the coroutine's
        // frame, whereas the lambda object holding captures is gone after this statement, while
        // finish may still be suspended.
        spawn(loop, [](MovieRecording& m, bool& d, std::optional<std::string>& w) -> Task<void> {
            w = co_await m.finish();
            d = true;
        }(movie, done, warning));
        loop.runPending();
    }
    // Lets one pause of 0.1 s pass.
    void pause() { loop.advance(100ms); }
};

TEST_F(Movie, AConfirmationDuringTheFourthPauseEndsItWithoutWarning) {
    beginFinish();
    for (int i = 0; i < 3; ++i) pause();
    loop.advance(50ms);
    movie.didFinishRecording();
    EXPECT_FALSE(done);
    loop.advance(50ms);
    EXPECT_TRUE(done);
    EXPECT_EQ(warning, std::nullopt);
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(Movie, WithoutAnyOutcomeItGivesUpAfterSeventyPauses) {
    beginFinish();
    for (int i = 0; i < 69; ++i) pause();
    EXPECT_FALSE(done);
    pause();
    EXPECT_TRUE(done);
    EXPECT_EQ(warning, timeOut);
    EXPECT_EQ(loop.now(), MainLoop::Duration(7s));
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(Movie, AnOutcomeDuringTheLastPauseComesTooLate) {
    beginFinish();
    for (int i = 0; i < 69; ++i) pause();
    // This report comes at 6.9 s. The pause ending at 7.0 s gives up without looking at the state
    // again.
    movie.didFinishRecording();
    pause();
    EXPECT_EQ(warning, timeOut);
}

TEST_F(Movie, AFailureReportedBeforeFinishIsTheWarningAtOnce) {
    movie.didFail("Espace disque insuffisant");
    beginFinish();
    EXPECT_TRUE(done);
    EXPECT_EQ(warning, "Vidéo interrompue · Espace disque insuffisant");
    EXPECT_EQ(loop.pendingTimers(), 0u);
    EXPECT_EQ(loop.now(), MainLoop::Duration(0));
}

TEST_F(Movie, TheLaterReportReplacesTheEarlier) {
    movie.didFail("erreur");
    movie.didFinishRecording();
    EXPECT_TRUE(std::holds_alternative<MovieRecording::Saved>(movie.state()));
    movie.didFail("plus tard");
    beginFinish();
    EXPECT_EQ(warning, "Vidéo interrompue · plus tard");
}

}  // namespace
}  // namespace recorder
