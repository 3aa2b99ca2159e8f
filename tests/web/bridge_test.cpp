/*
 * Drives the bridge between the recorder's model and its web page from both ends: messages are
 * posted as the page would post them, and a fake view collects what comes back. A change in the
 * model is queued on the loop, so the tests run the loop before looking at the next message,
 * whereas "ready" and "resend" are answered within the call itself. The fake view rebuilds whole
 * states from messages that leave out or abbreviate unchanged calls, which lets a test compare the
 * rebuilt state with the bridge's own. The fixture shares one model, loop, view and bridge between
 * the steps of a test, so each step starts from what the previous one left.
 */
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/controller/model_fixture.h"
#include "tests/support/analysis_server.h"
#include "web/bridge.h"

namespace recorder {
namespace {

using nlohmann::json;
using RecorderWebView::Bridge;
using testing::writeAll;

// The web view as the bridge sees it: whether it shows the page, and what it was given. Like the page,
// it restores the calls sent as references or as the number of the message that last carried them from
// the last state it took: `received` holds whole states, `wire` the messages as they came, and `lacking`
// counts the messages it could not restore.
class FakeView : public RecorderWebView::PageView {
public:
    // What the page remembers between messages: the entries by id for restoring references, the
    // full list for messages that carry no calls, and the number of the message that list came
    // with.
    struct Taken {
        std::map<std::string, std::pair<json, json>> entries;  // id → (revision, entry)
        json calls;
        json at;
    };
    bool showing = true;
    std::vector<json> received;
    std::vector<json> wire;
    // Grows over the whole test; a message counted here is kept in `wire` but adds nothing to
    // `received` and leaves `taken` as it was.
    int lacking = 0;
    Taken taken;

    // The levels handed alone; the state they came with is taken as a whole one would be.
    std::vector<std::pair<double, double>> levelsAlone;

    bool showsPage() const override { return showing; }
    void receiveLevels(std::string_view text, double closer, double client) override {
        levelsAlone.emplace_back(closer, client);
        // The text is a complete message, so it also lands in `wire` and `received`, and last()
        // shows the new levels.
        receive(text);
    }
    void receive(std::string_view text) override {
        json state = json::parse(text);
        wire.push_back(state);
        if (state.contains("callsAsOf")) {
            // The stored list may stand in only if it is the very one the message refers to. Null
            // calls mean that no whole list was taken yet, or that a test wiped it.
            if (taken.calls.is_null() || state["callsAsOf"] != taken.at) {
                ++lacking;
                return;
            }
            state.erase("callsAsOf");
            // `taken` needs no update here: the list and its number are still the current ones.
            state["calls"] = taken.calls;
            received.push_back(std::move(state));
            return;
        }
        // Revisions run parallel to the calls: revisions[i] belongs to calls[i]. They and the
        // message number are removed from the state because they only serve the transport, and the
        // rebuilt state has to equal the bridge's state().
        json revisions = state["revisions"];
        json at = state["callsAt"];
        state.erase("revisions");
        state.erase("callsAt");
        // Built aside and swapped in at the end. Entries of calls no longer listed drop out this
        // way, and a reference that fails halfway leaves the previous entries usable.
        std::map<std::string, std::pair<json, json>> kept;
        for (std::size_t i = 0; i < state["calls"].size(); ++i) {
            json& entry = state["calls"][i];
            json revision = revisions.at(i);
            if (entry.contains("ref")) {
                auto it = taken.entries.find(entry["ref"]);
                // Knowing the id is not enough: an entry held at another revision is stale, and
                // restoring it would show old data as current.
                if (it == taken.entries.end() || it->second.first != entry["revision"]) {
                    ++lacking;
                    return;
                }
                // Replaces the reference inside the state itself, so the id read just below is
                // that of the restored entry.
                entry = it->second.second;
            }
            kept[entry["id"]] = {revision, entry};
        }
        // The calls are copied before the state is moved away on the next step; the other order
        // would store an emptied list.
        taken = {std::move(kept), state["calls"], at};
        received.push_back(std::move(state));
    }
    // How many entries the last message sent as references; none when it carried no calls.
    std::size_t references() const {
        // Needs at least one message in `wire`. A result of 0 can mean that all entries came in
        // full or that there were no calls at all, so tests that care also check for "calls".
        std::size_t count = 0;
        if (wire.back().contains("calls"))
            for (const auto& entry : wire.back()["calls"]) count += entry.contains("ref");
        return count;
    }
};

class BridgeTest : public testing::ModelTest {
protected:
    Bridge& open() {
        // A test that needs a started model before the bridge exists, to save settings for
        // instance, calls start() itself; the model is then kept. Files and applications meant to
        // be found at start must be in place before this point.
        if (!model) start();
        bridge = std::make_unique<Bridge>(model, nullptr,
                                          Bridge::Services{loop, opener, {dir / "bundle" / "Recorder.app"}, {}});
        // The bridge is handed over before any "ready", so a test that expects messages has to
        // post that first.
        bridge->setView(&view);
        return *bridge;
    }
    void post(const json& message) { bridge->pageMessage(message.dump()); }
    // Needs at least one restored state. The reference points into a growing vector, so it may
    // dangle once another message arrives.
    const json& last() { return view.received.back(); }

    // Declared before the bridge and therefore destroyed after it: the bridge holds a pointer to
    // this view.
    FakeView view;
    std::unique_ptr<Bridge> bridge;
};

// The loop runs once before "ready" to show that a queued change is held back, and not at all
// after it, so the one message must have been sent inside the call.
TEST_F(BridgeTest, SendsNothingBeforeThePageIsReadyThenOnceRightAway) {
    auto& b = open();
    model->setNotice("un");
    loop.runPending();
    EXPECT_TRUE(view.received.empty());
    post({{"action", "ready"}});
    ASSERT_EQ(view.received.size(), 1u) << "sent at once, not through the queue";
    EXPECT_TRUE(b.ready());
}

TEST_F(BridgeTest, ABurstOfChangesMakesOneMessage) {
    open();
    post({{"action", "ready"}});
    model->setNotice("a");
    model->setRecordVideo(true);
    model->setMicrophoneID("m");
    // Still the answer to "ready": the three changes wait for the loop, which then sends one
    // message holding them together.
    EXPECT_EQ(view.received.size(), 1u);
    loop.runPending();
    ASSERT_EQ(view.received.size(), 2u);
    EXPECT_EQ(last()["notice"], "a");
    EXPECT_EQ(last()["video"], true);
    EXPECT_EQ(last()["microphone"], "m");
}

// Three ways to send are tried against a view showing something else or no view at all: a queued
// change, a page load, and a change after the view was taken away. The count stays at the 1 from
// "ready".
TEST_F(BridgeTest, NothingGoesToAViewThatShowsAnotherPage) {
    open();
    post({{"action", "ready"}});
    view.showing = false;
    model->setNotice("x");
    loop.runPending();
    bridge->pageLoaded();
    EXPECT_EQ(view.received.size(), 1u);
    bridge->setView(nullptr);
    model->setNotice("y");
    loop.runPending();
    EXPECT_EQ(view.received.size(), 1u);
}

TEST_F(BridgeTest, TheStateHoldsEverythingThePageShowsAndNoSecret) {
    Call older = stored(100, "ancien");
    Call newer = stored(200, "récent");
    writeAll(root() / newer.id.text() / "closer.wav", "RIFF");
    // An empty file beside one of four bytes: the first must not be offered as a track, the second
    // must.
    writeAll(root() / newer.id.text() / "client.wav", "");
    applications.running = {testing::FakeApplications::app(-7, "WhatsApp")};
    microphones.inputs = {{"mic", "Micro"}};
    start();
    model->saveSettings({"https://analyse.example.fr", "jeton-secret"});
    open();
    post({{"action", "ready"}});
    const json& s = last();
    // Counts the keys left after the fake view removed the transport ones, so a key added to or
    // dropped from the state fails here even if no line below names it.
    EXPECT_EQ(s.size(), 25u);
    EXPECT_EQ(s["selected"], newer.id.text());
    EXPECT_EQ(s["detected"], nullptr);
    EXPECT_EQ(s["autoRecordCalls"], false);
    EXPECT_EQ(s["liveCaptions"], false);
    EXPECT_EQ(s["captions"], nullptr);
    EXPECT_EQ(s["card"], nullptr);
    EXPECT_EQ(s["answerCards"].size(), exampleCards().size()) << "the examples on first start";
    EXPECT_EQ(s["stopAtCallEnd"], true);
    // Identifiers travel as text: the application's number -7 becomes "-7", the form in which
    // "choose" expects it back.
    EXPECT_EQ(s["targets"], json::parse(R"([{"id":"-7","name":"WhatsApp"}])"));
    EXPECT_EQ(s["target"], "-7");
    EXPECT_EQ(s["microphones"], json::parse(R"([{"id":"mic","name":"Micro"}])"));
    EXPECT_EQ(s["phase"], "idle");
    EXPECT_EQ(s["activeSince"], "");
    EXPECT_EQ(s["levels"], json::parse(R"({"closer":0.0,"client":0.0})"));
    EXPECT_EQ(s["endpoint"], "https://analyse.example.fr");
    EXPECT_EQ(s["analysisBusy"], false);
    EXPECT_EQ(s["localServer"], false);
    EXPECT_EQ(s["updatesEnabled"], false);
    EXPECT_EQ(s["tokenPlace"],
              "Aucun trousseau ne répond\u00a0: le jeton est gardé dans le fichier des réglages, lisible par toi seul.");
    // Searches the whole serialized state, so the token would be found under any key or inside any
    // text.
    EXPECT_EQ(s.dump().find("jeton-secret"), std::string::npos);

    ASSERT_EQ(s["calls"].size(), 2u);
    // The most recent call comes first: the one stored at 200 is entry 0, the one at 100 entry 1.
    const json& entry = s["calls"][0];
    EXPECT_EQ(entry["contact"], "récent");
    EXPECT_EQ(entry["startedAt"], iso8601(dateFromReferenceSeconds(200)));
    EXPECT_EQ(entry["phase"], "saved") << "a call left recording by the last run is recovered at start";
    EXPECT_EQ(entry["active"], false);
    EXPECT_EQ(entry["runningAnalysis"], false);
    EXPECT_EQ(entry["closer"], true);
    EXPECT_EQ(entry["client"], false) << "an empty track is not offered";
    EXPECT_EQ(entry["video"], false);
    EXPECT_EQ(s["calls"][1]["contact"], "ancien");
}

// Checks that track files are looked at again for the active call while the finished call keeps
// its track. The recording started here is the newest call, so it becomes entry 0 and the stored
// one moves to entry 1.
TEST_F(BridgeTest, TheRecordedCallOffersItsTrackOnceItHasSound) {
    Call older = stored(100, "ancien", Call::Phase::ready);
    writeAll(root() / older.id.text() / "closer.wav", "RIFF");
    offerWhatsApp();
    open();
    post({{"action", "ready"}});
    post({{"action", "start"}});
    ASSERT_TRUE(loop.runUntil([&] { return model->phase() == RecorderModel::CapturePhase::recording; }));
    loop.runPending();
    ASSERT_EQ(last()["calls"].size(), 2u);
    EXPECT_EQ(last()["calls"][0]["active"], true);
    EXPECT_EQ(last()["calls"][0]["client"], false) << "no sound yet";
    EXPECT_EQ(last()["calls"][1]["closer"], true);

    capture.deliverTone(SampleKind::audio, 1.0);
    ASSERT_TRUE(loop.runUntil([&] { return model->levels().client > 0; }));
    // The wait ends when the model has the level; the message telling the page may still be
    // queued.
    loop.runPending();
    EXPECT_EQ(last()["calls"][0]["client"], true) << "the recorded call's files are looked at with each message";
    EXPECT_EQ(last()["calls"][1]["closer"], true);
}

TEST_F(BridgeTest, LevelsThatAloneChangedGoAlone) {
    offerWhatsApp();
    open();
    post({{"action", "ready"}});
    post({{"action", "start"}});
    ASSERT_TRUE(loop.runUntil([&] { return model->phase() == RecorderModel::CapturePhase::recording; }));
    loop.runPending();
    capture.deliverTone(SampleKind::audio, 1.0);
    ASSERT_TRUE(loop.runUntil([&] { return model->levels().client > 0; }));
    loop.runPending();
    // The first sound also marks the call as having the client's track: that goes as a whole state.
    const auto alone = view.levelsAlone.size();
    // Levels are reported at most five times a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // By now 250 ms have passed, more than the 200 ms between two reports at five a second, so
    // this sound's level is not held back. No track appears or changes state, which leaves the
    // levels as the sole difference.
    capture.deliverTone(SampleKind::audio, 1.1, 0.05);
    ASSERT_TRUE(loop.runUntil([&] { return model->levels().client < 1; }));
    loop.runPending();
    ASSERT_EQ(view.levelsAlone.size(), alone + 1);
    EXPECT_EQ(view.levelsAlone.back(), std::make_pair(model->levels().closer, model->levels().client));
    EXPECT_EQ(last()["levels"]["client"], model->levels().client);

    model->setNotice("autre chose");
    loop.runPending();
    // The count stands still although a message arrived: it came through receive, not
    // receiveLevels.
    EXPECT_EQ(view.levelsAlone.size(), alone + 1) << "a notice is more than levels";
    EXPECT_EQ(last()["notice"], "autre chose");
}

// With no call and no application the page gets an empty array and empty strings, not null, so it
// can use them without a check.
TEST_F(BridgeTest, AnEmptyStateUsesEmptyTexts) {
    open();
    post({{"action", "ready"}});
    EXPECT_EQ(last()["calls"], json::array());
    EXPECT_EQ(last()["selected"], "");
    EXPECT_EQ(last()["target"], "");
}

TEST_F(BridgeTest, FollowsChangesOfCallsAndOfTheLocalServerScript) {
    Call call = stored(1, "avant");
    open();
    post({{"action", "ready"}});
    post({{"action", "rename"}, {"id", call.id.text()}, {"contact", "après"}});
    std::filesystem::create_directories(dir / "bundle");
    // Written after the rename was posted but before the loop runs: the queued message describes
    // things as they are when it is sent, so it shows the new name and the script together.
    writeAll(dir / "bundle" / "Demarrer-le-serveur.command", "#!/bin/sh\n");
    loop.runPending();
    EXPECT_EQ(last()["calls"][0]["contact"], "après");
    EXPECT_EQ(last()["localServer"], true);
    // The script is run, not opened in the editor that its type would get.
    post({{"action", "localServer"}});
    EXPECT_EQ(opener.ran, std::vector<std::filesystem::path>{dir / "bundle" / "Demarrer-le-serveur.command"});
    EXPECT_TRUE(opener.opened.empty());
    std::filesystem::remove(dir / "bundle" / "Demarrer-le-serveur.command");
    // Removing a file tells the bridge nothing. An unrelated change makes it send a message, and
    // that message looks for the script again.
    model->setNotice("z");
    loop.runPending();
    EXPECT_EQ(last()["localServer"], false);
}

TEST_F(BridgeTest, ChoosingReadsOnlyListedValuesOfTheRightType) {
    applications.running = {testing::FakeApplications::app(12, "Zoom"), testing::FakeApplications::app(34, "Meet")};
    microphones.inputs = {{"mic", "Micro"}};
    open();
    struct Case {
        json message;
        // Empty when no application is to be chosen.
        std::optional<std::int32_t> target;
        std::string microphone;
        bool video;
    };
    // The cases run in order on one model, so each also shows what happens to the previous choice.
    // The second takes "+34" as 34 and, lacking the other keys, resets microphone and video. The
    // third sends 12 as a number, not text, which clears the target. After it come a leading
    // space, a number above the 32-bit limit of 2147483647, and 56, which is not in the list: each
    // leaves no target.
    const Case cases[] = {
        {{{"action", "choose"}, {"target", "12"}, {"microphone", "mic"}, {"video", true}}, 12, "mic", true},
        {{{"action", "choose"}, {"target", "+34"}}, 34, "", false},
        {{{"action", "choose"}, {"target", 12}, {"microphone", "autre"}, {"video", "oui"}}, std::nullopt, "", false},
        {{{"action", "choose"}, {"target", " 12"}}, std::nullopt, "", false},
        {{{"action", "choose"}, {"target", "99999999999"}}, std::nullopt, "", false},
        {{{"action", "choose"}, {"target", "56"}}, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        post(c.message);
        EXPECT_EQ(model->targetID(), c.target) << c.message.dump();
        EXPECT_EQ(model->microphoneID(), c.microphone) << c.message.dump();
        EXPECT_EQ(model->recordVideo(), c.video) << c.message.dump();
    }
}

TEST_F(BridgeTest, ADetectedCallIsAnsweredOnlyForTheOfferThatStands) {
    applications.running = {testing::FakeApplications::app(12, "Zoom")};
    open();
    model->captureStreamsChanged({{{120, 12, 1}}});
    ASSERT_TRUE(model->detectedCall());
    // Neither message may touch the offer: the first names another application, the second the
    // right one but as a number instead of text. The same request with "12" as text then ends it.
    post({{"action", "recordDetected"}, {"target", "34"}});
    post({{"action", "ignoreDetected"}, {"target", 12}});
    loop.runPending();
    EXPECT_EQ(model->phase(), RecorderModel::CapturePhase::idle);
    ASSERT_TRUE(model->detectedCall());
    post({{"action", "ignoreDetected"}, {"target", "12"}});
    EXPECT_FALSE(model->detectedCall());

    // Each key is judged by itself: "oui" is no boolean and leaves automatic recording off, while
    // the valid false beside it still takes effect.
    post({{"action", "callDetection"}, {"autoRecord", "oui"}, {"stopAtEnd", false}});
    EXPECT_FALSE(model->autoRecordCalls());
    EXPECT_FALSE(model->stopAtCallEnd());
    post({{"action", "callDetection"}, {"autoRecord", true}});
    EXPECT_TRUE(model->autoRecordCalls());
    EXPECT_FALSE(model->stopAtCallEnd()) << "a choice not sent stays";
    EXPECT_EQ(preferences.booleans["autoRecordCalls"], true);
}

TEST_F(BridgeTest, TheAnswerCardsAreKeptAsTypedWithoutHalfWrittenOnes) {
    open();
    // Triggers are split at commas and trimmed, and empty ones dropped: " prix, tarif ," gives
    // "prix" and "tarif". The second card has no trigger left and the third no text, so one card
    // of three remains, and it replaces the example cards of a first start.
    post({{"action", "answerCards"},
          {"cards", {{{"triggers", " prix, tarif ,"}, {"text", " Reformule. "}},
                     {{"triggers", " , "}, {"text", "Sans déclencheur."}},
                     {{"triggers", "délai"}, {"text", "  "}}}}});
    EXPECT_EQ(model->answerCards(), (std::vector<AnswerCard>{{{"prix", "tarif"}, "Reformule."}}));
    EXPECT_EQ(decodeCards(preferences.texts["answerCards"]), model->answerCards()) << "kept with the preferences";
    // A malformed list changes nothing.
    post({{"action", "answerCards"}, {"cards", {{{"triggers", 3}, {"text", "x"}}}}});
    post({{"action", "answerCards"}, {"cards", "prix"}});
    EXPECT_EQ(model->answerCards().size(), 1u);
    post({{"action", "liveCaptions"}, {"on", true}});
    EXPECT_TRUE(model->liveCaptions());
    EXPECT_EQ(preferences.booleans["liveCaptions"], true);
}

// No valid "ready" is posted here. The one with a capital R must not count as such, which is what
// the check of ready() at the end relies on.
TEST_F(BridgeTest, MalformedOrForeignMessagesAreIgnored) {
    Call call = stored(1, "inchangé");
    open();
    for (const char* text : {"not json", "[1,2]", R"({"id":"x"})", R"({"action":3})", R"({"action":"Ready"})",
                             R"({"action":"select"})", R"({"action":"rename","id":"inconnu","contact":"x"})",
                             R"({"action":"rename","contact":"x"})"})
        bridge->pageMessage(text);
    // The call exists, so it is the file name that must be refused: the page may not have just any
    // file of a call's folder opened.
    post({{"action", "openFile"}, {"id", call.id.text()}, {"file", "appel.json"}});
    post({{"action", "export"}, {"id", call.id.text()}});
    loop.runPending();
    EXPECT_FALSE(bridge->ready());
    EXPECT_EQ(model->calls().front().contact, "inchangé");
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_TRUE(savePanel.suggested.empty()) << "no export without a transcript";
}

TEST_F(BridgeTest, EveryKeyOfTheWrongTypeChangesNothing) {
    Call call = stored(1, "inchangé", Call::Phase::saved);
    open();
    post({{"action", "ready"}});
    auto before = view.received.size();
    // The array and the object contain the real id, so a reader that looked inside them for a
    // usable text would change the call and be noticed.
    const json wrong[] = {json(7), json(true), json::array({call.id.text()}), json::object({{"id", call.id.text()}}),
                          json(nullptr), json(1.5)};
    for (const char* action : {"select", "rename", "analyze", "export", "trash", "openFile", "saveSettings",
                               "checkConnection", "choose", "localServer", "recordDetected", "ignoreDetected",
                               "callDetection", "liveCaptions", "closeCard", "answerCards"})
        for (const auto& value : wrong) {
            // With 16 actions and 6 values this makes 96 rounds of two messages. The second
            // message of a round has a valid id but wraps the action's name in an array.
            post({{"action", action}, {"id", value}, {"contact", value}, {"file", value}, {"endpoint", value},
                  {"token", value}, {"clearToken", value}, {"target", value}, {"microphone", value}, {"video", value}});
            post({{"action", json::array({action})}, {"id", call.id.text()}});
        }
    // Nested beyond any reader's depth.
    bridge->pageMessage(std::string(100000, '[') + std::string(100000, ']'));
    bridge->pageMessage(R"({"action":"select","id":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
    loop.runPending();
    EXPECT_EQ(model->calls(), std::vector<Call>{call});
    // A settings file on disk would show that a malformed save went through, even if the
    // configuration in memory still looked untouched.
    EXPECT_FALSE(std::filesystem::exists(root() / "server.json"));
    EXPECT_EQ(model->config(), ServerConfig{});
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_TRUE(savePanel.suggested.empty());
    EXPECT_TRUE(model->analyzing().empty());
    EXPECT_EQ(model->notice(), "");
    // New messages are allowed, since a refused save still reports a status. What must stay the
    // same is checked on the model and on disk.
    EXPECT_GE(view.received.size(), before);
}

TEST_F(BridgeTest, SettingsKeepOrClearTheTokenAsAsked) {
    open();
    post({{"action", "saveSettings"}, {"endpoint", "https://a.example.fr"}, {"token", "premier"}});
    EXPECT_EQ(bridge->settingsStatus(), "Réglages enregistrés.");
    // An empty token means "keep the stored one", so the address changes and "premier" stays.
    post({{"action", "saveSettings"}, {"endpoint", "https://b.example.fr"}, {"token", ""}});
    EXPECT_EQ(model->config(), (ServerConfig{"https://b.example.fr", "premier"}));
    // Clearing wins over a token sent in the same message: "ignoré" is not stored.
    post({{"action", "saveSettings"}, {"endpoint", "https://b.example.fr"}, {"token", "ignoré"}, {"clearToken", true}});
    EXPECT_EQ(model->config().token, "");
    // The host name is refused although the numeric loopback address would do. An endpoint that is
    // not text gets the same answer as a bad address.
    post({{"action", "saveSettings"}, {"endpoint", "http://localhost:8765"}});
    EXPECT_EQ(bridge->settingsStatus(), "Utilise une adresse HTTPS ou http://127.0.0.1 avec son port.");
    post({{"action", "saveSettings"}, {"endpoint", 5}});
    EXPECT_EQ(bridge->settingsStatus(), "Utilise une adresse HTTPS ou http://127.0.0.1 avec son port.");
}

TEST_F(BridgeTest, TheConnectionCheckReportsWithoutSaving) {
    testing::AnalysisServer server;
    server.answer("/health", {200, R"({"ok":true})"});
    open();
    post({{"action", "ready"}});
    post({{"action", "checkConnection"}, {"endpoint", server.endpoint()}, {"token", "t"}});
    // The status changes inside the call, before any answer from the server, which arrives later
    // through the loop.
    EXPECT_EQ(bridge->settingsStatus(), "Connexion…");
    loop.runPending();
    EXPECT_EQ(last()["settingsStatus"], "Connexion…");
    // Waits for any other status, so a failed check ends the wait too and the comparison below
    // shows its text instead of a timeout.
    ASSERT_TRUE(loop.runUntil([&] { return bridge->settingsStatus() != "Connexion…"; }));
    EXPECT_EQ(bridge->settingsStatus(), "Serveur connecté.");
    loop.runPending();
    EXPECT_EQ(last()["settingsStatus"], "Serveur connecté.");
    // The address and token were used for the check but not stored. That is why the second check,
    // with an empty token, has no saved one to fall back on.
    EXPECT_EQ(model->config(), ServerConfig{});

    post({{"action", "checkConnection"}, {"endpoint", server.endpoint()}, {"token", ""}});
    // Relies on the post having set the status back to the connecting text; otherwise the earlier
    // success message would end this wait at once.
    ASSERT_TRUE(loop.runUntil([&] { return bridge->settingsStatus() != "Connexion…"; }));
    EXPECT_EQ(bridge->settingsStatus(), "Démarre le serveur local ou renseigne le jeton dans Réglages.");
}

TEST_F(BridgeTest, CommandsOnTheCallBeingRecordedAreRefused) {
    offerWhatsApp();
    open();
    post({{"action", "ready"}});
    post({{"action", "start"}});
    ASSERT_TRUE(loop.runUntil([&] { return model->phase() == RecorderModel::CapturePhase::recording; }));
    auto id = model->activeCall()->id.text();
    post({{"action", "rename"}, {"id", id}, {"contact", "x"}});
    // When idle, an empty target would clear the choice; during a recording the application must
    // stay selected.
    post({{"action", "choose"}, {"target", ""}});
    post({{"action", "trash"}, {"id", id}});
    loop.runPending();
    EXPECT_EQ(model->calls().front().contact, "");
    EXPECT_EQ(model->targetID(), 7);
    EXPECT_EQ(model->calls().size(), 1u);
    EXPECT_EQ(last()["phase"], "recording");
    EXPECT_EQ(last()["calls"][0]["active"], true);
    EXPECT_NE(last()["activeSince"], "");

    // Stops the recording and lets any analysis come to an end, so that neither is still running
    // when the fixture is torn down.
    post({{"action", "stop"}});
    ASSERT_TRUE(loop.runUntil([&] { return model->phase() == RecorderModel::CapturePhase::idle; }));
    loop.runPending();
    ASSERT_TRUE(loop.runUntil([&] { return model->analyzing().empty(); }));
}

TEST_F(BridgeTest, SendsUnchangedEntriesAsReferencesAndTheWholeStateWhenAsked) {
    Call first = stored(100, "premier");
    Call second = stored(200, "second");
    open();
    post({{"action", "ready"}});
    ASSERT_EQ(view.received.size(), 1u);
    EXPECT_EQ(view.references(), 0u) << "after ready every entry goes in full";
    // Compares the state rebuilt by the view with the one the bridge gives in full, so whatever
    // was abbreviated on the way must be restored exactly.
    auto matches = [&] { return view.received.back() == json::parse(bridge->state()); };
    EXPECT_TRUE(matches());

    model->setNotice("a");
    loop.runPending();
    EXPECT_FALSE(view.wire.back().contains("calls")) << "no call changed";
    // The message points back to the one sent after "ready", the last to carry the calls.
    EXPECT_EQ(view.wire.back()["callsAsOf"], view.wire.front()["callsAt"]);
    EXPECT_LT(view.wire.back().dump().size(), 1000u);
    EXPECT_TRUE(matches());

    post({{"action", "rename"}, {"id", first.id.text()}, {"contact", "renommé"}});
    loop.runPending();
    // The second call, entry 0, travels as a reference and the renamed one, entry 1, in full.
    EXPECT_EQ(view.references(), 1u) << "only the renamed call travels in full";
    EXPECT_EQ(view.wire.back()["calls"][1]["contact"], "renommé");
    EXPECT_TRUE(matches());

    model->remove(second.id);
    loop.runPending();
    ASSERT_EQ(view.received.back()["calls"].size(), 1u);
    // The remaining call did not change, but the list did: it is sent again, with that call as a
    // reference.
    EXPECT_EQ(view.references(), 1u);
    EXPECT_TRUE(matches());

    model->setNotice("b");
    loop.runPending();
    EXPECT_FALSE(view.wire.back().contains("calls"));
    EXPECT_TRUE(matches());
    model->setSelected(first.id);
    loop.runPending();
    // Zero alone would also fit a list sent in full; the next check tells that no list was sent.
    EXPECT_EQ(view.references(), 0u);
    EXPECT_FALSE(view.wire.back().contains("calls")) << "a selection changes no entry";
    EXPECT_TRUE(matches());

    // A page that lost its entries asks again; a reload gets everything too.
    view.taken = {};
    // This message refers to calls the view no longer has, so it is counted as lacking and the
    // page would then ask again.
    model->setNotice("c");
    loop.runPending();
    EXPECT_EQ(view.lacking, 1);
    post({{"action", "resend"}});
    EXPECT_EQ(view.references(), 0u);
    EXPECT_TRUE(matches());
    bridge->pageLoaded();
    // The reload is answered without running the loop, and the unchanged count of lacking messages
    // shows that the view could use it.
    EXPECT_EQ(view.references(), 0u);
    EXPECT_EQ(view.lacking, 1);
}

TEST_F(BridgeTest, AMissedMessageEndsWithTheWholeCurrentState) {
    Call call = stored(100, "avant");
    Call other = stored(50, "autre");
    open();
    post({{"action", "ready"}});
    // The message that carried the new name never reaches the page.
    auto taken = view.taken;
    post({{"action", "rename"}, {"id", call.id.text()}, {"contact", "après"}});
    loop.runPending();
    view.taken = taken;
    // Carries no calls, just the number of the lost message, which differs from the one the view
    // remembers.
    model->setNotice("suite");
    loop.runPending();
    ASSERT_EQ(view.lacking, 1) << "the message names calls the page never had";
    post({{"action", "resend"}});
    EXPECT_EQ(view.received.back(), json::parse(bridge->state()));
    EXPECT_EQ(view.received.back()["calls"][0]["contact"], "après");

    // Missed, then followed by references to what it carried.
    taken = view.taken;
    post({{"action", "rename"}, {"id", call.id.text()}, {"contact", "encore"}});
    loop.runPending();
    view.taken = taken;
    // Renaming the other call forces a list to be sent. In it the first call is a reference at the
    // revision that carried "encore", while the view holds the one with "après", so here the
    // revision check fails, not the message number. The count is cumulative: 1 from above, 2 now.
    post({{"action", "rename"}, {"id", other.id.text()}, {"contact", "x"}});
    loop.runPending();
    EXPECT_EQ(view.references(), 1u);
    EXPECT_EQ(view.lacking, 2) << "the reference names a revision the page never had";
}

}  // namespace
}  // namespace recorder
