// The page and the bridge together, in a real WebKit view, with the controller on fakes: whatever
// travels as references, the page always draws the controller's whole state.
#include <gtest/gtest.h>

#include <functional>

#include "tests/controller/model_fixture.h"
#include "tests/web/page_driver.h"
#include "web/bridge.h"

namespace recorder::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Keeps every state the page hands to its drawing code, with the levels that came alone.
constexpr const char* watchDrawing = R"(
    const draw = window.recorderReceive;
    window.drawnStates = 0;
    window.recorderReceive = (state) => {
        window.lastDrawn = state;
        window.drawnStates += 1;
        draw(state);
    };
    const drawLevels = window.recorderLevels;
    window.recorderLevels = (closer, client) => {
        if (window.lastDrawn) window.lastDrawn.levels = { closer, client };
        drawLevels(closer, client);
    };
)";

// Fixture that joins the model on its fakes, the bridge and a real page. The model's work runs on
// `loop` and the page's on page->loop(), so a test has to advance both before a change is drawn.
class PageBridgeTest : public ModelTest {
protected:
    // A skip leaves `page` and `bridge` null, which is why TearDown tests the pointer.
    void SetUp() override {
        if (!PageDriver::displayAvailable()) GTEST_SKIP() << "No X display (DISPLAY): run under scripts/with-services.sh";
        analysed = stored(100, "analysé", Call::Phase::ready);
        other = stored(200, "autre");
        offerWhatsApp();
        start();
        page = std::make_unique<PageDriver>(builtResources());
        bridge = std::make_unique<RecorderWebView::Bridge>(
            model, nullptr, RecorderWebView::Bridge::Services{loop, opener, {dir / "bundle" / "Recorder.app"}, {}});
        bridge->setView(&page->host());
        // Forwarding is set before open(), because the page's "ready" message arrives during
        // open() and the bridge has to receive it.
        page->client().forward = bridge.get();
        ASSERT_TRUE(page->open());
        // The functions being wrapped exist once the page has loaded. A state drawn before this
        // point is not recorded, so lastDrawn stays unset until the next one.
        page->run(watchDrawing);
        settle();
    }
    void TearDown() override {
        // The bridge is destroyed before the page, being declared after it. Clearing the pointer
        // keeps a late report from the host from reaching a bridge that is gone.
        if (page) page->client().forward = nullptr;
    }

    // Lets the bridge send what the controller changed, and the page draw it.
    void settle() {
        // Each page->run() is a round trip to the page, during which its messages can come back.
        // What the bridge then does on `loop` is picked up by the next round, so one pass may not
        // be enough.
        for (int round = 0; round < 3; ++round) {
            loop.runPending();
            page->run("return true;");
        }
    }

    // Gives null until a state has been drawn under watchDrawing, and null never equals the
    // bridge's state object.
    json drawn() { return page->run("return window.lastDrawn || null;"); }
    bool drawsTheWholeState() {
        // The controller's loop is advanced inside the page loop's condition, so both sides keep
        // moving. Both states are read again at each try, so a change that arrives in between
        // delays the match instead of failing it.
        return page->loop().runUntil(
            [&] {
                loop.runPending();
                return drawn() == json::parse(bridge->state());
            },
            10s);
    }

    Call analysed, other;
    std::unique_ptr<PageDriver> page;
    std::unique_ptr<RecorderWebView::Bridge> bridge;
};

TEST_F(PageBridgeTest, TheDrawnStateIsTheWholeStateAfterEveryMessage) {
    model->setNotice("prêt");
    settle();
    ASSERT_TRUE(drawsTheWholeState()) << "a message of references only";
    // The comparison above takes both sides from the running code and would accept a field lost
    // from both. A field added to the state or taken out of it has to change this number.
    EXPECT_EQ(drawn().size(), 25u);
    EXPECT_EQ(drawn()["calls"].size(), 2u);

    struct Step {
        const char* name;
        std::function<void()> act;
    };
    // The steps depend on their order: levels need the recording begun by "start", "analysis end"
    // waits for the analysis begun just before it, and "rename" must come before "delete" removes
    // the same call.
    const Step steps[] = {
        {"start",
         [&] {
             spawn(loop, model->start());
             loop.runUntil([&] { return model->phase() == RecorderModel::CapturePhase::recording; });
         }},
        {"levels",
         [&] {
             capture.deliverTone(SampleKind::audio, 1.0);
             loop.runUntil([&] { return model->levels().client > 0; });
         }},
        {"rename", [&] { model->rename(other.id, "renommé"); }},
        {"analysis progress", [&] { spawn(loop, model->analyze(analysed.id)); }},
        {"analysis end", [&] { loop.runUntil([&] { return model->analyzing().empty(); }); }},
        {"delete", [&] { model->remove(other.id); }},
        {"stop",
         [&] {
             spawn(loop, model->stop());
             loop.runUntil([&] { return model->phase() == RecorderModel::CapturePhase::idle; });
         }},
    };
    for (const auto& step : steps) {
        step.act();
        settle();
        // A failed comparison does not stop the loop, so the later steps still run, each reported
        // by its name with the first 400 characters of what was drawn.
        EXPECT_TRUE(drawsTheWholeState()) << step.name << ": " << drawn().dump().substr(0, 400);
    }
    // Two calls were stored, "delete" took one away and the recording added one: 2 - 1 + 1 = 2.
    EXPECT_EQ(drawn()["calls"].size(), 2u) << "the recorded call and the analysed one";
    EXPECT_EQ(page->run("return document.querySelectorAll('#history li.row').length;"), 2);
}

TEST_F(PageBridgeTest, AReloadDuringARecordingEndsWithTheWholeState) {
    spawn(loop, model->start());
    ASSERT_TRUE(loop.runUntil([&] { return model->phase() == RecorderModel::CapturePhase::recording; }));
    settle();
    ASSERT_TRUE(drawsTheWholeState());

    page->host().load();
    // Levels keep coming while the new page loads: references it cannot restore, then the whole state.
    for (int n = 0; n < 5; ++n) {
        // The value differs each round, from 0.1 to 0.5, so that there is a new level to send.
        capture.deliverTone(SampleKind::audio, 0.1 * (n + 1));
        loop.runPending();
        // The condition is never true, so this runs the page's loop for the full 50 ms and lets
        // the load go on between two levels.
        page->loop().runUntil([] { return false; }, 50ms);
    }
    // watchDrawing's counter vanishes with the old document. Without this wait the next check
    // could pass on the old page, which already showed "recording".
    ASSERT_TRUE(page->loop().runUntil([&] { return page->run("return typeof window.drawnStates;") == "undefined"; }, 10s));
    ASSERT_TRUE(page->loop().runUntil(
        [&] { return page->run("return document.body.dataset.phase;") == "recording"; }, 10s));
    // The new document has the page's own functions again, so the watch is installed anew. The
    // rename then causes a state to be drawn under it.
    page->run(watchDrawing);
    model->rename(analysed.id, "après le rechargement");
    settle();
    EXPECT_TRUE(drawsTheWholeState());
    // The two stored calls and the one being recorded.
    EXPECT_EQ(page->run("return document.querySelectorAll('#history li.row').length;"), 3);
}

TEST_F(PageBridgeTest, AMissedMessageEndsWithTheWholeState) {
    // Three messages while the page has not yet taken the first: the second, which carries the new name,
    // is dropped for the third, whose reference names a revision the page never had.
    std::size_t before = page->client().messages.size();
    // No settle() or page->run() may come between these three changes: the page could then take a
    // message early and none would be dropped.
    model->setNotice("occupé");
    loop.runPending();
    model->rename(other.id, "nouveau nom");
    loop.runPending();
    model->setNotice("suite");
    loop.runPending();
    ASSERT_TRUE(drawsTheWholeState());
    // `other`, stored with 200, is listed before `analysed`, stored with 100.
    EXPECT_EQ(drawn()["calls"][0]["contact"], "nouveau nom");
    EXPECT_EQ(drawn()["notice"], "suite");
    bool resent = false;
    for (std::size_t i = before; i < page->client().messages.size(); ++i)
        resent = resent || page->client().messages[i] == json{{"action", "resend"}};
    EXPECT_TRUE(resent) << "the page asked for the whole state";
}

TEST(PageReferences, AReferenceToAnUnknownEntryMakesThePageAskForTheWholeState) {
    if (!PageDriver::displayAvailable()) GTEST_SKIP() << "No X display (DISPLAY): run under scripts/with-services.sh";
    PageDriver page(builtResources());
    ASSERT_TRUE(page.open());
    json state = stateFixture();
    page.send(state);
    page.run(watchDrawing);
    // Counted after the first state was sent, so that what the page posted until then is left out
    // of the checks below.
    std::size_t before = page.client().messages.size();
    json wire = state;
    wire["notice"] = "jamais dessiné";
    // No call in the fixture has this id, so the page has nothing to put in place of the
    // reference.
    wire["calls"][0] = {{"ref", "0F0F0F0F-0000-4000-8000-000000000000"}, {"revision", 3}};
    wire["revisions"] = json::array();
    // One revision for each call, in the order of `calls`: the call at index 0 gets 1, the next
    // one 2.
    for (std::size_t i = 0; i < wire["calls"].size(); ++i) wire["revisions"].push_back(i + 1);
    page.send(wire);
    ASSERT_TRUE(page.waitForMessages(before + 1));
    EXPECT_EQ(page.messagesSince(before), (std::vector<json>{json{{"action", "resend"}}}));
    EXPECT_EQ(page.run("return window.drawnStates;"), 0) << "nothing is drawn from an incomplete state";

    // References to what the page holds are restored.
    json full = state;
    // This message carries the calls themselves with their revisions, which gives the page
    // something that later references can name.
    full["revisions"] = wire["revisions"];
    full["callsAt"] = 7;
    full["notice"] = "complet";
    page.send(full);
    json refs = full;
    // Each reference repeats the revision sent for that call in `full`, i + 1, so both the id and
    // the revision match what the page holds.
    for (std::size_t i = 0; i < refs["calls"].size(); ++i)
        refs["calls"][i] = {{"ref", full["calls"][i]["id"]}, {"revision", i + 1}};
    refs["callsAt"] = 8;
    refs["notice"] = "références";
    page.send(refs);
    json expected = full;
    // The revisions and the message number serve the transfer and are taken out before the state
    // is drawn.
    expected.erase("revisions");
    expected.erase("callsAt");
    expected["notice"] = "références";
    EXPECT_EQ(page.run("return window.lastDrawn;"), expected);

    // So are the calls of a message that carries only the number of the last one that had them.
    json asBefore = refs;
    asBefore.erase("calls");
    asBefore.erase("revisions");
    asBefore.erase("callsAt");
    // 8 is the callsAt of `refs`, the last message that had calls; the 7 of `full` is already
    // superseded.
    asBefore["callsAsOf"] = 8;
    asBefore["notice"] = "inchangé";
    page.send(asBefore);
    expected["notice"] = "inchangé";
    EXPECT_EQ(page.run("return window.lastDrawn;"), expected);

    // A number the page never took: a message that carried calls was missed.
    before = page.client().messages.size();
    const auto drawn = page.run("return window.drawnStates;");
    // The last callsAt the page took is 8, so 9 names a message it never saw. It must ask again
    // and leave the count of drawn states as it was.
    asBefore["callsAsOf"] = 9;
    asBefore["notice"] = "manqué";
    page.send(asBefore);
    ASSERT_TRUE(page.waitForMessages(before + 1));
    EXPECT_EQ(page.messagesSince(before), (std::vector<json>{json{{"action", "resend"}}}));
    EXPECT_EQ(page.run("return window.drawnStates;"), drawn);
}

// A level update of an unchanged history: the meters move, the list and the selected call are not touched.
TEST(PageReferences, ALevelUpdateRedrawsOnlyTheCapture) {
    if (!PageDriver::displayAvailable()) GTEST_SKIP() << "No X display (DISPLAY): run under scripts/with-services.sh";
    PageDriver page(builtResources());
    ASSERT_TRUE(page.open());
    json full = stateFixture();
    full["callsAt"] = 1;
    // The meters follow the levels in this phase; in "idle" they stay at zero.
    full["phase"] = "recording";
    page.send(full);
    // Installed after the first state is drawn, so that building the list and the selected call is
    // not counted as a change.
    page.run(R"(
        window.touched = [];
        const observer = new MutationObserver((records) => {
            for (const record of records) window.touched.push(record.target.id || record.target.className || record.target.nodeName);
        });
        for (const id of ['history', 'detail'])
            observer.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
        window.observer = observer;
    )");
    json update = full;
    // The update names the calls by the number 1 given above instead of carrying them.
    update.erase("calls");
    update.erase("callsAt");
    update["callsAsOf"] = 1;
    update["levels"] = {{"closer", 0.5}, {"client", 0.25}};
    page.send(update);
    // A MutationObserver reports later, in a microtask. takeRecords() collects what it has not yet
    // delivered, so a change made just before is not missed. The closer level 0.5 must appear as
    // scaleX(0.5) while the list of touched elements stays empty.
    EXPECT_EQ(page.run(R"(
        window.touched.push(...window.observer.takeRecords().map((record) => record.target.id || record.target.nodeName));
        return [window.touched, document.getElementById('level-closer').style.transform];
    )"),
              json({json::array(), "scaleX(0.5)"}));
}

}  // namespace
}  // namespace recorder::testing
