/*
 * Checks where the server token is kept: in the session's keyring when a Secret Service answers,
 * otherwise in server.json. KeyringTest hands the real adapter to the model, and its helpers read
 * the file, the keyring and the interface's message separately, so a token in the wrong place
 * shows. Restarting the model proves that a setting was stored and not just remembered. The two
 * derived fixtures skip their tests when the session is not of their kind.
 */
#include "controller/libsecret_keyring.h"
#include "model/atomic_file.h"
#include "model/errors.h"
#include "model/records_json.h"
#include "tests/controller/model_fixture.h"
#include "web/state_message.h"

namespace recorder {
namespace {

using testing::writeAll;

// The controller with the real keyring adapter, on the session bus the test services start.
class KeyringTest : public testing::ModelTest {
protected:
    // Done before the test calls start(), so that the model is built with this keyring.
    void SetUp() override { keyring = &secrets; }

    ServerConfig file() { return decode<ServerConfig>(readFile(root() / "server.json")); }
    // The old model is destroyed first, so the new one has nothing but the file and the keyring to
    // read from.
    void restart() {
        model.reset();
        start();
    }
    std::string tokenPlace() {
        RecorderWebView::StateMessage message;
        return nlohmann::json::parse(message.build(*model, {}))["tokenPlace"];
    }

    LibsecretKeyring secrets;
    // Each test its own endpoint: the keyring outlives the tests of one run.
    std::string endpoint = "https://analyse-" + Uuid::random().text() + ".example.fr";
};

class KeyringWithSecretService : public KeyringTest {
protected:
    // GTEST_SKIP returns from SetUp, and the test body is then not run.
    void SetUp() override {
        if (!std::getenv("RECORDER_TEST_KEYRING"))
            GTEST_SKIP() << "No Secret Service on the session bus: run under scripts/with-services.sh";
        KeyringTest::SetUp();
    }
};

TEST_F(KeyringWithSecretService, KeepsTheTokenInTheKeyringAndOutOfTheFile) {
    start();
    model->saveSettings({endpoint, "jeton-secret"});
    EXPECT_EQ(secrets.token(endpoint), "jeton-secret");
    EXPECT_EQ(file(), (ServerConfig{endpoint, ""})) << "the file keeps its form, without the token";
    EXPECT_TRUE(model->tokenInKeyring());
    EXPECT_EQ(tokenPlace(), "Le jeton est gardé dans le trousseau de la session.");

    restart();
    // The two halves are joined again: the endpoint from the file, the token from the keyring
    // under that endpoint.
    EXPECT_EQ(model->config(), (ServerConfig{endpoint, "jeton-secret"}));
    EXPECT_EQ(file().token, "");

    model->saveSettings({endpoint, ""});
    EXPECT_EQ(secrets.token(endpoint), std::nullopt) << "a cleared token leaves the keyring";
    restart();
    EXPECT_EQ(model->config().token, "");
}

TEST_F(KeyringWithSecretService, MovesATokenLeftInTheFileIntoTheKeyringOnce) {
    // No model has run yet to make the folder. The text written is
    // {"endpoint":"…","token":"ancien-jeton"}, the raw strings opening and closing the quotes
    // around the endpoint.
    std::filesystem::create_directories(root());
    writeAll(root() / "server.json", R"({"endpoint":")" + endpoint + R"(","token":"ancien-jeton"})");
    start();
    EXPECT_EQ(model->config(), (ServerConfig{endpoint, "ancien-jeton"}));
    EXPECT_EQ(secrets.token(endpoint), "ancien-jeton");
    EXPECT_EQ(file(), (ServerConfig{endpoint, ""}));
    EXPECT_EQ(testing::permissions(root() / "server.json"), 0600u);
    restart();
    // The file's token is empty by now, so this one comes from the keyring.
    EXPECT_EQ(model->config().token, "ancien-jeton");
}

TEST_F(KeyringWithSecretService, RefusedSettingsTouchNeitherTheKeyringNorTheFile) {
    start();
    model->saveSettings({endpoint, "premier"});
    // The refusal has to come before either write: no token under the new endpoint, the file as it
    // was, and the first token still in use.
    EXPECT_THROW(model->saveSettings({"http://192.168.0.10:8765", "autre"}), RecorderError);
    EXPECT_EQ(secrets.token("http://192.168.0.10:8765"), std::nullopt);
    EXPECT_EQ(file(), (ServerConfig{endpoint, ""}));
    EXPECT_EQ(model->config().token, "premier");
}

// Run with a session bus address that leads nowhere: no Secret Service answers.
class KeyringWithoutSecretService : public KeyringTest {
protected:
    void SetUp() override {
        KeyringTest::SetUp();
        // A lookup that returns, with or without a token, means that a service answered. The
        // PlatformError is the case wanted here, so it is swallowed and the test goes on.
        try {
            secrets.token(endpoint);
            GTEST_SKIP() << "A Secret Service answers: CTest runs these without a session bus";
        } catch (const PlatformError&) {
        }
    }
};

TEST_F(KeyringWithoutSecretService, KeepsTheTokenInThePrivateFile) {
    std::filesystem::create_directories(root());
    writeAll(root() / "server.json", R"({"endpoint":")" + endpoint + R"(","token":"ancien-jeton"})");
    start();
    EXPECT_EQ(model->config().token, "ancien-jeton");
    // Emptying the file as in the keyring case would lose the token.
    EXPECT_EQ(file().token, "ancien-jeton") << "nowhere to move it";
    EXPECT_FALSE(model->tokenInKeyring());

    model->saveSettings({endpoint, "nouveau"});
    EXPECT_EQ(file(), (ServerConfig{endpoint, "nouveau"}));
    EXPECT_EQ(testing::permissions(root() / "server.json"), 0600u);
    EXPECT_EQ(tokenPlace(),
              "Aucun trousseau ne répond\u00a0: le jeton est gardé dans le fichier des réglages, lisible par toi seul.");
    restart();
    EXPECT_EQ(model->config().token, "nouveau");
}

}  // namespace
}  // namespace recorder
