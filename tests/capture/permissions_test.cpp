/*
 * Checks in which order SystemPermissions asks for the screen and the microphone and which message
 * a refusal gives, and that X11Permissions lets verify pass. Scripted answers replace the system's
 * and count the requests. Each case gets fresh answers and a fresh loop, runs verify to its end,
 * then compares the caught message and both counts.
 */
#include "capture/permissions.h"

#include <gtest/gtest.h>

#include "capture/x11_permissions.h"
#include "model/errors.h"
#include "tests/support/scripted_source.h"

namespace recorder {
namespace {

class ScriptedAnswers : public PermissionAnswers {
public:
    // The two screen answers are separate so that a grant obtained by asking can be told from one
    // already there.
    bool screenAlready = false, screenAfterRequest = false, microphone = false;
    int screenRequests = 0, microphoneRequests = 0;
    bool screenRecordingGranted() override { return screenAlready; }
    bool requestScreenRecording() override {
        ++screenRequests;
        return screenAfterRequest;
    }
    Task<bool> requestMicrophone() override {
        ++microphoneRequests;
        co_return microphone;
    }
};

struct Case {
    const char* name;
    bool screenAlready, screenAfterRequest, microphone;
    std::string message;  // empty: granted
    int screenRequests, microphoneRequests;
};

TEST(Permissions, ScreenFirstThenMicrophone) {
    const std::string screen =
        "Autorise Recorder dans Réglages Système → Confidentialité et sécurité → Enregistrement de l’écran et de "
        "l’audio système, puis rouvre l’app.";
    const std::string microphone =
        "Autorise le microphone pour Recorder dans Réglages Système → Confidentialité et sécurité.";
    // In the first row the refused screen ends the verification, so the microphone is not asked
    // for. In the last two the screen is already granted, so its request count stays 0 and the
    // false beside it is not consulted.
    const Case cases[] = {
        {"both missing", false, false, false, screen, 1, 0},
        {"screen granted on request, microphone refused", false, true, false, microphone, 1, 1},
        {"screen already granted, microphone refused", true, false, false, microphone, 0, 1},
        {"both granted", true, false, true, "", 0, 1},
    };
    for (const auto& c : cases) {
        ManualLoop loop;
        ScriptedAnswers answers;
        answers.screenAlready = c.screenAlready;
        answers.screenAfterRequest = c.screenAfterRequest;
        answers.microphone = c.microphone;
        SystemPermissions permissions(answers);
        // Stays empty when nothing is thrown, which is how a case expects a grant.
        std::string message;
        try {
            testing::complete(loop, permissions.verify());
        } catch (const RecorderError& error) {
            message = error.message();
        }
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(answers.screenRequests, c.screenRequests) << c.name;
        EXPECT_EQ(answers.microphoneRequests, c.microphoneRequests) << c.name;
    }
}

TEST(Permissions, AnX11DesktopGrantsBoth) {
    ManualLoop loop;
    X11Permissions permissions;
    EXPECT_NO_THROW(testing::complete(loop, permissions.verify()));
}

}  // namespace
}  // namespace recorder
