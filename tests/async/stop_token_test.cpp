/*
 * Checks when a callback tied to a stop source fires: during request_stop(), immediately at
 * construction if the stop came earlier, and not at all once the callback object is destroyed or
 * its token has no source.
 */
#include "async/stop_token.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace recorder {
namespace {

TEST(StopTokens, ACallbackRunsOnceAtTheRequestAndAtOnceWhenItCameBefore) {
    StopSource source;
    int runs = 0;
    StopCallback<std::function<void()>> before(source.get_token(), [&] { ++runs; });
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(source.request_stop());
    EXPECT_FALSE(source.request_stop());
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(source.get_token().stop_requested());

    StopCallback<std::function<void()>> after(source.get_token(), [&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

TEST(StopTokens, ACallbackGoneBeforeTheRequestNeverRuns) {
    StopSource source;
    int runs = 0;
    // The optional lets the test destroy the callback at a chosen moment, ahead of the request and
    // while source is still alive.
    std::optional<StopCallback<std::function<void()>>> callback;
    callback.emplace(source.get_token(), [&] { ++runs; });
    callback.reset();
    source.request_stop();
    EXPECT_EQ(runs, 0);
}

TEST(StopTokens, AnEmptyTokenCannotStop) {
    StopToken token;
    EXPECT_FALSE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    StopCallback<std::function<void()>> callback(token, [] { FAIL() << "an empty token never stops"; });
}

}  // namespace
}  // namespace recorder
