#include "controller/call_detection.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

constexpr std::int32_t whatsapp = 10, zoom = 20;

TEST(CallDetection, AnApplicationRecordingAMicrophoneIsOfferedWhileNothingIsRecorded) {
    CallDetection detection;
    detection.update({}, std::nullopt);
    EXPECT_EQ(detection.offer(), std::nullopt);
    detection.update({whatsapp}, std::nullopt);
    EXPECT_EQ(detection.offer(), whatsapp);
    // A second call does not take the offer from the first.
    detection.update({whatsapp, zoom}, std::nullopt);
    EXPECT_EQ(detection.offer(), whatsapp);
    detection.update({zoom}, std::nullopt);
    EXPECT_EQ(detection.offer(), zoom);
    // Recorded: nothing is offered, the recorded call nor another.
    detection.update({zoom, whatsapp}, zoom);
    EXPECT_EQ(detection.offer(), std::nullopt);
    detection.update({}, std::nullopt);
    EXPECT_EQ(detection.offer(), std::nullopt);
}

TEST(CallDetection, AnIgnoredOrRecordedCallIsOfferedAgainOnlyOnceItsStreamsHaveClosed) {
    CallDetection detection;
    detection.update({whatsapp, zoom}, std::nullopt);
    detection.ignoreOffer();
    EXPECT_EQ(detection.offer(), zoom) << "the other call is still there";
    detection.ignoreOffer();
    EXPECT_EQ(detection.offer(), std::nullopt);
    detection.update({whatsapp, zoom}, std::nullopt);
    EXPECT_EQ(detection.offer(), std::nullopt) << "still turned down";
    detection.update({zoom}, std::nullopt);
    detection.update({whatsapp, zoom}, std::nullopt);
    EXPECT_EQ(detection.offer(), whatsapp) << "a new call of WhatsApp";

    // Recorded, then stopped by the user while the call goes on: not offered again at once.
    detection.update({whatsapp}, whatsapp);
    detection.update({whatsapp}, std::nullopt);
    EXPECT_EQ(detection.offer(), std::nullopt);
    detection.update({}, std::nullopt);
    detection.update({whatsapp}, std::nullopt);
    EXPECT_EQ(detection.offer(), whatsapp);
}

TEST(CallDetection, TheRecordedCallFallsSilentOnlyAfterItWasHeard) {
    CallDetection detection;
    // Recorded before it opened a microphone (a call not started yet, or an application that
    // never records one): silence says nothing.
    detection.update({}, whatsapp);
    EXPECT_FALSE(detection.recordedFellSilent());
    detection.update({whatsapp}, whatsapp);
    EXPECT_FALSE(detection.recordedFellSilent());
    detection.update({zoom}, whatsapp);
    EXPECT_TRUE(detection.recordedFellSilent()) << "another application's microphone does not keep it going";
    detection.update({whatsapp}, whatsapp);
    EXPECT_FALSE(detection.recordedFellSilent()) << "opened again";
    // A new recording starts unheard.
    detection.update({}, std::nullopt);
    detection.update({}, whatsapp);
    EXPECT_FALSE(detection.recordedFellSilent());
}

}  // namespace
}  // namespace recorder
