/*
 * Checks the recorder's page in a live web view from both sides: a test edits a JSON state, sends
 * it and reads back what the DOM shows, or it works a control and reads the command the page
 * posts. The fixture gives each test a fresh page already showing the same state, plus a mark in
 * the recorded messages that separates old commands from new ones. Nothing answers the commands
 * here, so the page learns of a change in the state only when a test sends one.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "tests/web/page_driver.h"

namespace recorder::testing {
namespace {

using nlohmann::json;

// These ids must match calls in the state fixture: call() throws on one that isn't there. The
// fixture holds the calls in this order, and some tests reach them by index.
const std::string readyCall = "1A2B3C4D-0000-4000-8000-00000000000A";
const std::string failedCall = "2B3C4D5E-0000-4000-8000-00000000000B";
const std::string transcribingCall = "3C4D5E6F-0000-4000-8000-00000000000C";
const std::string markupCall = "4D5E6F70-0000-4000-8000-00000000000D";

// GoogleTest builds a new object for each test, so edits to state and variables left in the page
// don't reach the next one.
class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies
        // can use page without a null check.
        if (!PageDriver::displayAvailable()) GTEST_SKIP() << "No X display (DISPLAY): run under scripts/with-services.sh";
        page = std::make_unique<PageDriver>(builtResources());
        ASSERT_TRUE(page->open());
        state = stateFixture();
        page->send(state);
        // Taken after the first state is in, so messages from loading don't count as a test's
        // commands.
        sent = page->client().messages.size();
    }

    // The commands the page posted since the last look.
    std::vector<json> posted() {
        // The mark counts ready messages too, while the result leaves them out. The loop doesn't
        // run between these two lines, so no message can slip in between reading and marking.
        auto messages = page->messagesSince(sent);
        sent = page->client().messages.size();
        return messages;
    }

    // Runs a script that should post exactly one command, and gives that command.
    json command(const std::string& script) {
        // The wait ends at the first new message. One that arrives later than this look is left
        // for the next command() or posted(), where it upsets the count.
        page->run(script);
        EXPECT_TRUE(page->waitForMessages(sent + 1)) << script;
        auto messages = posted();
        EXPECT_EQ(messages.size(), 1u) << script << json(messages).dump();
        return messages.empty() ? json() : messages.front();
    }

    // Gives a reference into state, so an edit through it goes out with the next send. Adding or
    // erasing calls may invalidate it, so tests that add a call take a copy first.
    json& call(const std::string& id) {
        for (auto& call : state["calls"])
            if (call["id"] == id) return call;
        throw std::runtime_error("no call " + id);
    }

    // The state with count copies of a call added, ids 5E6F7081-…-000000000000 on, contacts prefix + number.
    json withCopies(const std::string& id, int count, const std::string& prefix) {
        // The copies go into a separate state and the member stays as it was: a test must send the
        // returned one and keep editing that.
        json many = state;
        for (int i = 0; i < count; ++i) {
            json extra = call(id);
            char copyID[40];
            std::snprintf(copyID, sizeof copyID, "5E6F7081-0000-4000-8000-%012d", i);
            extra["id"] = copyID;
            extra["contact"] = prefix + std::to_string(i);
            many["calls"].push_back(extra);
        }
        return many;
    }

    std::unique_ptr<PageDriver> page;
    json state;
    std::size_t sent = 0;
};

TEST_F(PageTest, DrawsTheHistoryNewestFirstInFrench) {
    json rows = page->run(R"(
        return [...document.querySelectorAll('#history li.row')].map((row) => ({
            id: row.dataset.id,
            title: row.querySelector('.row-title').textContent,
            phase: row.querySelector('.badge').textContent,
            sub: row.querySelector('.row-sub').textContent,
            flags: [...row.querySelectorAll('.flag')].map((flag) => flag.textContent),
            selected: row.classList.contains('selected'),
        }));
    )");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["title"], "Martin Lefèvre");
    EXPECT_EQ(rows[0]["phase"], "Analysé");
    // The hour depends on the machine's time zone.
    std::string sub = rows[0]["sub"];
    EXPECT_TRUE(sub.starts_with("WhatsApp · 1 mars 2025, ") && sub.ends_with(" · 21 min 24 s")) << sub;
    EXPECT_EQ(rows[0]["selected"], true);
    EXPECT_EQ(rows[1]["title"], "Sans nom");
    EXPECT_EQ(rows[1]["phase"], "Échec");
    EXPECT_EQ(rows[1]["flags"], json({"Avertissement", "Erreur"}));
    EXPECT_EQ(rows[2]["phase"], "Transcription…");
    EXPECT_EQ(rows[2]["flags"], json({"Analyse en cours"}));
    // The contact is an image tag that would set window.hacked if it were parsed; as text it
    // appears whole.
    EXPECT_EQ(rows[3]["title"], "<img src=x onerror=\"window.hacked=1\">");
    EXPECT_EQ(rows[3]["phase"], "À analyser");
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i]["selected"], false);
    // Texts from the state are never markup.
    EXPECT_EQ(page->run("return [document.querySelectorAll('img').length, window.hacked === undefined];"),
              json({0, true}));
}

TEST_F(PageTest, DrawsTheSelectedCallsConversationAndInsights) {
    json detail = page->run(R"(
        const texts = (selector) => [...document.querySelectorAll(selector)].map((node) => node.textContent);
        return {
            contact: document.getElementById('contact').value,
            segments: [...document.querySelectorAll('#transcript li')].map((node) => [node.className,
                node.querySelector('.segment-head').textContent]),
            sections: texts('#insights h4'),
            proofs: texts('.insight.coaching .proofs > *'),
            actions: [...document.querySelectorAll('.call-head .actions button')].filter((b) => !b.hidden)
                .map((b) => b.textContent),
        };
    )");
    EXPECT_EQ(detail["contact"], "Martin Lefèvre");
    ASSERT_EQ(detail["segments"].size(), 8u);
    EXPECT_EQ(detail["segments"][0], json({"segment client", "Client · 00:00"}));
    EXPECT_EQ(detail["segments"][7], json({"segment closer", "Vous · 01:15"}));
    EXPECT_EQ(detail["sections"], json({"Résumé", "Besoins", "Objections", "Engagements", "Prochaine action",
                                         "Points forts", "Coaching"}));
    // Segment 6 exists and is linked by its time; 42 is cited but not in the transcript.
    EXPECT_EQ(detail["proofs"], json({"Preuves", "00:52", "#42"}));
    EXPECT_EQ(detail["actions"], json({"Exporter", "Ma piste", "Piste du client", "Mettre à la corbeille"}))
        << "an analysed call offers no new analysis";

    // Selection is part of the state: the page moves to another call when a state names it, and
    // nothing of the call shown before may remain.
    state["selected"] = failedCall;
    page->send(state);
    detail = page->run(R"(
        return {
            actions: [...document.querySelectorAll('.call-head .actions button')].filter((b) => !b.hidden)
                .map((b) => b.textContent),
            warning: document.getElementById('call-warning').textContent,
            error: document.getElementById('call-error').textContent,
            transcriptShown: !document.getElementById('transcript-panel').hidden,
            segments: document.querySelectorAll('#transcript li').length,
        };
    )");
    EXPECT_EQ(detail["actions"], json({"Réessayer l’analyse", "Ma piste", "Vidéo", "Mettre à la corbeille"}));
    EXPECT_EQ(detail["warning"], "Aucun son reçu de l’application.");
    EXPECT_EQ(detail["error"], "Démarre le serveur local ou renseigne le jeton dans Réglages.");
    EXPECT_EQ(detail["transcriptShown"], false);
    // The eight segments of the first call are gone from the document, not merely hidden with
    // their panel.
    EXPECT_EQ(detail["segments"], 0);
}

TEST_F(PageTest, AProofLeadsToTheSegmentItCites) {
    json result = page->run(R"(
        document.querySelector('.insight.objections button.proof').click();
        const marked = [...document.querySelectorAll('#transcript li.highlight')];
        return marked.map((node) => node.dataset.segment);
    )");
    EXPECT_EQ(result, json({"3"}));
    // A second proof moves the highlight: the list must hold segment 5 alone, with 3 no longer
    // marked.
    result = page->run(R"(
        document.querySelector('.insight.besoins button.proof').click();
        return [...document.querySelectorAll('#transcript li.highlight')].map((node) => node.dataset.segment);
    )");
    EXPECT_EQ(result, json({"5"}));
    EXPECT_TRUE(posted().empty());
}

TEST_F(PageTest, PostsTheCommandsOfItsControls) {
    const std::string click = "document.getElementById('%').click();";
    auto clickOn = [&](const std::string& id) {
        std::string script = click;
        return command(script.replace(script.find('%'), 1, id));
    };
    // Objects compare by content, whatever the order of their keys. The commands are only
    // recorded, so readyCall stays selected through the clicks, even after the trash one.
    EXPECT_EQ(clickOn("refresh"), json({{"action", "refresh"}}));
    EXPECT_EQ(clickOn("start"), json({{"action", "start"}}));
    EXPECT_EQ(clickOn("analyze"), json({{"action", "analyze"}, {"id", readyCall}}));
    EXPECT_EQ(clickOn("export"), json({{"action", "export"}, {"id", readyCall}}));
    EXPECT_EQ(clickOn("open-closer"), json({{"action", "openFile"}, {"id", readyCall}, {"file", "closer"}}));
    EXPECT_EQ(clickOn("open-client"), json({{"action", "openFile"}, {"id", readyCall}, {"file", "client"}}));
    EXPECT_EQ(clickOn("trash"), json({{"action", "trash"}, {"id", readyCall}}));
    EXPECT_EQ(clickOn("local-server"), json({{"action", "localServer"}}));
    EXPECT_EQ(clickOn("update"), json({{"action", "update"}}));
    EXPECT_EQ(command("document.querySelector('#history li[data-id=\"" + failedCall + "\"]').click();"),
              json({{"action", "select"}, {"id", failedCall}}));
    // Setting value from a script fires no event, so the change event that a user's choice would
    // bring is sent by hand.
    EXPECT_EQ(command(R"(
        const target = document.getElementById('target');
        target.value = '977';
        target.dispatchEvent(new Event('change'));
    )"),
              json({{"action", "choose"}, {"target", "977"}, {"microphone", ""}, {"video", false}}));
    // The microphone is set silently; the click on the video box then posts the three choices
    // together, the target still 977 from the step before.
    EXPECT_EQ(command(R"(
        document.getElementById('microphone').value = 'alsa_input.pci';
        document.getElementById('video').click();
    )"),
              json({{"action", "choose"}, {"target", "977"}, {"microphone", "alsa_input.pci"}, {"video", true}}));

    state["phase"] = "recording";
    page->send(state);
    EXPECT_EQ(clickOn("stop"), json({{"action", "stop"}}));
}

TEST_F(PageTest, OffersADetectedCallAndKeepsTheCallPreferences) {
    // Gives an empty text when the offer is hidden, so one comparison covers both whether it shows
    // and what it says.
    const std::string offer = "const d = document.getElementById('detected'); "
                              "return d.hidden ? '' : document.getElementById('detected-text').textContent;";
    EXPECT_EQ(page->run(offer), "");
    state["detected"] = {{"id", "977"}, {"name", "WhatsApp"}};
    page->send(state);
    EXPECT_EQ(page->run(offer), "Appel détecté dans WhatsApp");
    EXPECT_EQ(command("document.getElementById('detected-record').click();"),
              json({{"action", "recordDetected"}, {"target", "977"}}));
    EXPECT_EQ(command("document.getElementById('detected-ignore').click();"),
              json({{"action", "ignoreDetected"}, {"target", "977"}}));
    // Only while nothing records.
    state["phase"] = "recording";
    // detected is still in the state here, so it is the phase alone that hides the offer.
    page->send(state);
    EXPECT_EQ(page->run(offer), "");

    // Off and on by default; each change is posted with both.
    const std::string boxes = "return ['auto-record-calls', 'stop-at-call-end'].map((id) => "
                              "document.getElementById(id).checked);";
    EXPECT_EQ(page->run(boxes), json({false, true}));
    // Only the first box is clicked; the second goes along with its present value, true.
    EXPECT_EQ(command("document.getElementById('auto-record-calls').click();"),
              json({{"action", "callDetection"}, {"autoRecord", true}, {"stopAtEnd", true}}));
    // The stop box was never clicked, so only the state can clear it.
    state["autoRecordCalls"] = true;
    state["stopAtCallEnd"] = false;
    page->send(state);
    EXPECT_EQ(page->run(boxes), json({true, false}));
}

TEST_F(PageTest, ShowsTheCaptionsAndTheCardDuringACallAndEditsTheCards) {
    const std::string live = "const shown = (id) => !document.getElementById(id).hidden;"
                             "return [shown('captions'), document.getElementById('caption-client').textContent,"
                             "        document.getElementById('caption-closer').textContent, shown('answer-card'),"
                             "        document.getElementById('answer-card-text').textContent];";
    // The texts are in the state before any recording, so it is the phase, not their absence, that
    // keeps the captions and the card hidden and empty.
    state["captions"] = {{"client", {"Bonjour.", "C’est trop cher."}}, {"closer", json::array()}};
    state["card"] = {{"text", "Reformule la valeur."}};
    page->send(state);
    EXPECT_EQ(page->run(live), json({false, "", "", false, ""})) << "only while recording";
    state["phase"] = "recording";
    page->send(state);
    EXPECT_EQ(page->run(live), json({true, "Bonjour. C’est trop cher.", "", true, "Reformule la valeur."}));
    EXPECT_EQ(command("document.getElementById('answer-card-close').click();"), json({{"action", "closeCard"}}));
    EXPECT_EQ(command("document.getElementById('live-captions').click();"), json({{"action", "liveCaptions"}, {"on", true}}));

    // The cards as the state has them; one added, one deleted, then saved as typed.
    state["answerCards"] = {{{"triggers", "prix, tarif"}, {"text", "Reformule."}},
                            {{"triggers", "concurrent"}, {"text", "Compare."}}};
    page->send(state);
    // querySelectorAll gives a fixed list, so rows[2] is the card just added and rows[0] still the
    // first one after the edits. The fields get no input event: saving has to read them as they
    // stand. Of the three cards the first is removed, and the other two are posted in their order.
    EXPECT_EQ(command(R"(
        document.getElementById('add-card').click();
        const rows = document.querySelectorAll('#answer-cards li');
        rows[2].querySelector('.card-triggers').value = 'délai';
        rows[2].querySelector('.card-text').value = 'Propose une date.';
        rows[0].querySelector('.card-remove').click();
        document.getElementById('save-cards').click();
    )"),
              json({{"action", "answerCards"},
                    {"cards", {{{"triggers", "concurrent"}, {"text", "Compare."}},
                               {{"triggers", "délai"}, {"text", "Propose une date."}}}}}));
}

TEST_F(PageTest, ShowsOnlyTheControlsTheStateAllows) {
    auto visible = [&] {
        return page->run(R"(
            const ids = ['start', 'stop', 'open-closer', 'open-client', 'open-video', 'export',
                         'local-server-section', 'updates-section'];
            return Object.fromEntries(ids.map((id) => [id, !document.getElementById(id).hidden]));
        )");
    };
    json shown = visible();
    EXPECT_EQ(shown, json({{"start", true}, {"stop", false}, {"open-closer", true}, {"open-client", true},
                           {"open-video", false}, {"export", true}, {"local-server-section", true},
                           {"updates-section", true}}));

    // Each edit moves its own control: closer false hides open-closer, video true shows
    // open-video, a missing transcript hides export, and the two section flags hide their
    // sections. open-client has no edit and must stay.
    state["phase"] = "recording";
    state["localServer"] = false;
    state["updatesEnabled"] = false;
    call(readyCall)["closer"] = false;
    call(readyCall)["video"] = true;
    call(readyCall).erase("transcript");
    page->send(state);
    shown = visible();
    EXPECT_EQ(shown, json({{"start", false}, {"stop", true}, {"open-closer", false}, {"open-client", true},
                           {"open-video", true}, {"export", false}, {"local-server-section", false},
                           {"updates-section", false}}));
    EXPECT_EQ(page->run("return ['target', 'microphone', 'video', 'refresh'].map((id) => "
                        "document.getElementById(id).disabled);"),
              json({true, true, true, true}));
    EXPECT_EQ(page->run("return document.getElementById('status-text').textContent;"), "Enregistrement en cours");
}

TEST_F(PageTest, RenamesOnEnterAndKeepsTypingAcrossStates) {
    // Focus, a value and an input event stand for typing, since assigning value alone tells the
    // page nothing.
    page->run(R"(
        const contact = document.getElementById('contact');
        contact.focus();
        contact.value = 'Martin L';
        contact.dispatchEvent(new Event('input'));
    )");
    // A state arrives while the user types: the field is not touched.
    call(readyCall)["contact"] = "Autre nom";
    state["levels"] = {{"closer", 0.5}, {"client", 0.25}};
    page->send(state);
    // The focused element is checked as well: a redraw that put a new field in place could keep
    // the text but would lose the focus.
    EXPECT_EQ(page->run("return [document.getElementById('contact').value, "
                        "document.activeElement.id];"),
              json({"Martin L", "contact"}));
    // Enter posts what was typed, not the name the state now holds.
    EXPECT_EQ(command(R"(
        document.getElementById('contact').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));
    )"),
              json({{"action", "rename"}, {"id", readyCall}, {"contact", "Martin L"}}));

    // Once the field is left, the state shows again.
    page->send(state);
    // The rename was only recorded, so the state still carries the other name, and that is what
    // returns.
    EXPECT_EQ(page->run("return document.getElementById('contact').value;"), "Autre nom");
}

TEST_F(PageTest, SettingsKeepTheTypedAddressAndNeverShowTheToken) {
    // The address is typed with an input event; the token is set without one, so the commands
    // below show that it is read from the field when a button is pressed.
    page->run(R"(
        document.getElementById('settings-open').click();
        const endpoint = document.getElementById('endpoint');
        endpoint.focus();
        endpoint.value = 'https://analyse.example';
        endpoint.dispatchEvent(new Event('input'));
        document.getElementById('token').value = 'secret';
    )");
    state["settingsStatus"] = "Connexion…";
    page->send(state);
    // Typing survives a state, even after the field is left.
    page->run("document.getElementById('token').focus();");
    // The first state came with the address field focused, this one with the focus on the token:
    // the address must outlast both.
    page->send(state);
    EXPECT_EQ(page->run("return [document.getElementById('endpoint').value, "
                        "document.getElementById('settings-status').textContent];"),
              json({"https://analyse.example", "Connexion…"}));

    EXPECT_EQ(command("document.getElementById('check-connection').click();"),
              json({{"action", "checkConnection"}, {"endpoint", "https://analyse.example"}, {"token", "secret"},
                    {"clearToken", false}}));
    // The token is still there to send: checking the connection didn't empty the field.
    EXPECT_EQ(command("document.getElementById('save-settings').click();"),
              json({{"action", "saveSettings"}, {"endpoint", "https://analyse.example"}, {"token", "secret"},
                    {"clearToken", false}}));
    // The state now reports the typed address as its own, with a saved status. The page then
    // empties the token field, and only the placeholder tells that one is kept.
    state["endpoint"] = "https://analyse.example";
    state["settingsStatus"] = "Réglages enregistrés.";
    page->send(state);
    EXPECT_EQ(page->run("return [document.getElementById('token').value, "
                        "document.getElementById('token').placeholder];"),
              json({"", "Laisse vide pour garder le jeton enregistré"}));

    // By the placeholder, an empty token alone means that the saved one is kept; the clearToken
    // flag is what asks for its removal.
    EXPECT_EQ(command(R"(
        document.getElementById('clear-token').click();
        document.getElementById('save-settings').click();
    )"),
              json({{"action", "saveSettings"}, {"endpoint", "https://analyse.example"}, {"token", ""},
                    {"clearToken", true}}));
}

TEST_F(PageTest, RedrawsWithoutReplacingNodesOrLosingTheScroll) {
    json many = withCopies(markupCall, 60, "Client ");
    page->send(many);
    // Scroll events come with a frame, so the script waits for one and then for a zero timeout
    // before it picks its nodes. Copy 4 is the ninth call, near enough to the scrolled position to
    // be drawn. Both nodes are kept on window for the next script to compare.
    page->run(R"(
        const list = document.getElementById('history');
        list.scrollTop = 400;
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        window.kept = list.querySelector('li[data-id="5E6F7081-0000-4000-8000-000000000004"]');
        window.segment = document.querySelector('#transcript li');
        return list.scrollTop;
    )");
    many["levels"] = {{"closer", 0.8}, {"client", 0.1}};
    many["calls"][3]["contact"] = "Renommé";
    page->send(many);
    // Nodes are compared by identity. The !! test matters: without it, a row absent both times
    // would compare null with null and pass.
    json after = page->run(R"(
        const list = document.getElementById('history');
        return [list.scrollTop > 0, !!window.kept && window.kept === list.querySelector('li[data-id="5E6F7081-0000-4000-8000-000000000004"]'),
                window.segment === document.querySelector('#transcript li'),
                list.querySelector('li[data-id=")" + markupCall + R"("] .row-title').textContent];
    )");
    EXPECT_EQ(after, json({true, true, true, "Renommé"}));

    // Only the rows in sight are in the list, which keeps the height of all of them.
    const std::string listed = R"(
        const list = document.getElementById('history');
        const rows = [...list.querySelectorAll('li.row')];
        return [rows.length < 40, rows.every((row) => row.getAttribute('aria-setsize') === list.dataset.size),
                list.dataset.size, list.scrollHeight >= Number(list.dataset.size) * rows[0].offsetHeight,
                !!list.querySelector('li[data-id=")" + failedCall + R"("]')];
    )";
    // 64 is the fixture's 4 calls plus 60 copies. aria-setsize gives that total on each drawn row,
    // though fewer than 40 are in the document.
    EXPECT_EQ(page->run(listed), json({true, true, "64", true, true}));
    // A call that leaves the history leaves the list.
    many["calls"].erase(many["calls"].begin() + 1);
    // The call erased at index 1 is failedCall: the count drops to 63, and the last item, whether
    // its row is listed, turns false.
    page->send(many);
    EXPECT_EQ(page->run(listed), json({true, true, "63", true, false}));
}

// ---- Conversation measures ----

json segment(int id, const char* side, int startMs, int endMs, const std::string& text = "…") {
    // The default text has no question mark, so such a segment doesn't count as a question. Times
    // are milliseconds from the call's start.
    return {{"id", id}, {"side", side}, {"startMs", startMs}, {"endMs", endMs}, {"text", text}};
}

// The drawn tiles, a hidden one as null, with the note under them.
constexpr const char* drawnMeasures = R"(
    const tile = (name) => {
        const node = document.getElementById('metric-' + name);
        return node.hidden ? null : [node.querySelector('.metric-value').textContent,
                                     node.querySelector('.metric-sub').textContent];
    };
    const note = document.getElementById('measures-note');
    return {
        shown: !document.getElementById('measures').hidden,
        share: tile('share'), monologue: tile('monologue'), questions: tile('questions'),
        interruptions: tile('interruptions'), response: tile('response'),
        note: note.hidden ? '' : note.textContent,
        marks: ['closer', 'client'].map((side) => document.querySelectorAll(`#band-${side} .seg`).length),
    };
)";

TEST_F(PageTest, MeasuresTheConversationOfTheSelectedCall) {
    // Segments last 900 ms and start a second apart, the closer on even numbers, the client on
    // odd. Each fourth one asks, and multiples of 4 are even, so the closer has 5000 / 4 = 1250
    // questions in 2500 segments. A client segment ends 100 ms before the closer's next, except
    // the last, which has none after it: 2499 answers with a median of 0.1 s.
    json many = json::array();
    for (int i = 0; i < 5000; ++i)
        many.push_back(segment(i, i % 2 ? "client" : "closer", i * 1000, i * 1000 + 900, i % 4 ? "Oui." : "Alors ?"));
    // expected holds the drawn result without shown; a null in it stands for a hidden tile.
    struct Case {
        const char* name;
        json segments;
        // missing lists the sides without speech, failed those that couldn't be transcribed; a
        // null failed leaves the key out of the state. The note under the tiles words the two
        // differently.
        json missing, failed;
        json expected;
    };
    const json none = nullptr;
    // In the first case the closer speaks 10 s + 5 s and the client 5 s + 5 s: 15 / 25 = 60 %. One
    // closer segment ends in a question mark, the space after it ignored, and both answers start
    // 0.5 s after the client stops. In the third it is 12 s against 21 s, 36 %; the closer starts
    // at 4 s and 15 s inside client segments, the client at 24 s inside a closer one, so 2 + 1
    // interruptions.
    const std::vector<Case> cases = {
        {"turns",
         {segment(1, "client", 0, 5000), segment(2, "closer", 5500, 15500, "Vous cherchez quoi ? "),
          segment(3, "client", 16000, 21000), segment(4, "closer", 21500, 26500, "D’accord.")},
         json::array(), none,
         {{"share", {"60\u00a0%", "Client\u00a0: 40\u00a0%"}}, {"monologue", {"10 s", "À 00:05"}},
          {"questions", {"1", "Sur 2 segments de ta part"}}, {"interruptions", {"0", "0 de ta part · 0 du client"}},
          {"response", {"0,5 s", "Médiane sur 2 réponses"}}, {"note", ""}, {"marks", {2, 2}}}},
        {"one segment",
         {segment(7, "closer", 1000, 4000, "Vous m’entendez ?»")},
         json::array(), none,
         {{"share", {"100\u00a0%", "Client\u00a0: 0\u00a0%"}}, {"monologue", {"3,0 s", "À 00:01"}},
          {"questions", {"1", "Sur 1 segment de ta part"}}, {"interruptions", {"0", "0 de ta part · 0 du client"}},
          {"response", {"—", "Aucune réponse mesurable"}}, {"note", ""}, {"marks", {1, 0}}}},
        // The seller talks over the client twice, the client once; no answer follows a silence.
        {"talking over each other",
         {segment(1, "client", 0, 10000), segment(2, "closer", 4000, 6000), segment(3, "client", 12000, 20000),
          segment(4, "closer", 15000, 25000), segment(5, "client", 24000, 27000)},
         json::array(), none,
         {{"share", {"36\u00a0%", "Client\u00a0: 64\u00a0%"}}, {"monologue", {"10 s", "À 00:15"}},
          {"questions", {"0", "Sur 2 segments de ta part"}}, {"interruptions", {"3", "2 de ta part · 1 du client"}},
          {"response", {"—", "Aucune réponse mesurable"}}, {"note", ""}, {"marks", {2, 3}}}},
        // Out of order, an end before its start, and two segments with the same times; answers of
        // 0.5 s and, to the client's empty segment, 0 s.
        {"unordered, reversed and equal",
         {segment(1, "closer", 9000, 8000, "Et vous ?"), segment(2, "client", 2000, 6000),
          segment(3, "closer", 6500, 8500, "Bien."), segment(4, "closer", 6500, 8500, "Bien."),
          segment(5, "client", 0, 1000), segment(6, "client", 9000, 9000)},
         json::array(), none,
         {{"share", {"29\u00a0%", "Client\u00a0: 71\u00a0%"}}, {"monologue", {"2,5 s", "À 00:06"}},
          {"questions", {"1", "Sur 3 segments de ta part"}}, {"interruptions", {"0", "0 de ta part · 0 du client"}},
          {"response", {"0,3 s", "Médiane sur 2 réponses"}}, {"note", ""}, {"marks", {3, 3}}}},
        {"5,000 segments", many, json::array(), none,
         {{"share", {"50\u00a0%", "Client\u00a0: 50\u00a0%"}}, {"monologue", {"0,9 s", "À 00:00"}},
          {"questions", {"1250", "Sur 2500 segments de ta part"}},
          {"interruptions", {"0", "0 de ta part · 0 du client"}},
          {"response", {"0,1 s", "Médiane sur 2499 réponses"}}, {"note", ""}, {"marks", {2500, 2500}}}},
        {"client without speech",
         {segment(1, "closer", 0, 20000, "Je vous présente l’offre."),
          segment(2, "closer", 20500, 30000, "Des questions ?")},
         {"client"}, none,
         {{"share", none}, {"monologue", {"30 s", "À 00:00"}}, {"questions", {"1", "Sur 2 segments de ta part"}},
          {"interruptions", none}, {"response", none},
          {"note", "Temps de parole, interruptions et temps de réponse ne sont pas mesurés\u00a0: la piste du client "
                   "n’a pas de parole."},
          {"marks", {2, 0}}}},
        {"seller not transcribed",
         {segment(1, "client", 0, 4000)},
         json::array(), {"closer"},
         {{"share", none}, {"monologue", none}, {"questions", none}, {"interruptions", none}, {"response", none},
          {"note", "Aucune mesure n’est possible\u00a0: ta piste n’a pas pu être transcrite."}, {"marks", {0, 1}}}},
    };
    // In the unordered case the two closer segments from 6.5 s to 8.5 s count once and the
    // reversed one as empty: 2 s against the client's 5 s is 29 %. The longest stretch runs from
    // 6.5 s to the reversed segment's start at 9 s, so 2.5 s. The answers of 0.5 s and 0 s have a
    // median of 0.25 s, drawn as 0,3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a whole new object drops what the previous case put there, above all a failed
        // list.
        json& transcript = call(readyCall)["transcript"];
        transcript = {{"segments", c.segments}, {"missing", c.missing}};
        if (!c.failed.is_null()) transcript["failed"] = c.failed;
        call(readyCall)["durationMs"] = 30000;
        page->send(state);
        json drawn = page->run(drawnMeasures);
        EXPECT_EQ(drawn["shown"], true);
        // shown is the same for these cases and is checked apart, so the table needn't repeat it.
        drawn.erase("shown");
        // A tile wrongly hidden or shown fails too, since hidden ones are null. Where the client
        // has no speech, the closer's two segments make one monologue of 30 s, the pause of 0.5 s
        // between them included.
        EXPECT_EQ(drawn, c.expected);
    }

    // No transcript, or no speech in it: no measures.
    call(readyCall)["transcript"] = {{"segments", json::array()}, {"missing", {"closer", "client"}}};
    // With both sides missing the whole panel goes, where one missing side only hid some tiles.
    page->send(state);
    EXPECT_EQ(page->run(drawnMeasures)["shown"], false);
    state["selected"] = failedCall;
    page->send(state);
    EXPECT_EQ(page->run(drawnMeasures)["shown"], false);
}

TEST_F(PageTest, TheTimelineLeadsToTheConversationAndShowsTheProofs) {
    // The two places are percentages of the call. Its 21 min 24 s are 1284 s, so the mark starts
    // at 14.5 / 1284 = 1.1293 % and is 12.3 / 1284 = 0.9579 % wide. A mark's own style is relative
    // to the scale around it, so the script multiplies by the scale's width first.
    json result = page->run(R"(
        const band = document.getElementById('band-client');
        const mark = band.querySelector('.seg[data-segment="3"]');
        // Marks sit in a scale as wide as the transcript's extent is of the call.
        const scale = parseFloat(mark.parentElement.style.width) / 100;
        const place = [(parseFloat(mark.style.left) * scale).toFixed(4), (parseFloat(mark.style.width) * scale).toFixed(4)];
        mark.click();
        return {
            place,
            end: document.getElementById('timeline-end').textContent,
            transcript: [...document.querySelectorAll('#transcript li.highlight')].map((node) => node.dataset.segment),
            timeline: [...document.querySelectorAll('.band .seg.highlight')].map((node) => node.dataset.segment),
        };
    )");
    // 14.5 s to 26.8 s of a call of 21 min 24 s.
    EXPECT_EQ(result["place"], json({"1.1293", "0.9579"}));
    EXPECT_EQ(result["end"], "21:24");
    EXPECT_EQ(result["transcript"], json({"3"}));
    EXPECT_EQ(result["timeline"], json({"3"}));

    // Pointing at a proof lights its segment on the timeline; clicking it marks it there too.
    result = page->run(R"(
        const chip = document.querySelector('.insight.besoins button.proof');
        chip.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));
        const lit = [...document.querySelectorAll('.band .seg.lit')].map((node) => node.dataset.segment);
        chip.dispatchEvent(new MouseEvent('mouseout', {bubbles: true}));
        const after = document.querySelectorAll('.band .seg.lit').length;
        chip.focus();
        const focused = [...document.querySelectorAll('.band .seg.lit')].map((node) => node.dataset.segment);
        chip.click();
        const marked = [...document.querySelectorAll('.band .seg.highlight')].map((node) => node.dataset.segment);
        return [lit, after, focused, marked];
    )");
    // In order: lit by the pointer, none once it leaves, lit again by focus, then marked by the
    // click. Lighting and marking use separate classes.
    EXPECT_EQ(result, json({{"5"}, 0, {"5"}, {"5"}}));
    EXPECT_TRUE(posted().empty());

    // The call longer, then its transcript's ends moved: the marks are the same nodes, in their new
    // places, and the marked one stays marked.
    const std::string marks = R"(
        const mark = document.querySelector('#band-client .seg[data-segment="3"]');
        window.firstMark = window.firstMark || mark;
        const scale = parseFloat(mark.parentElement.style.width) / 100;
        return [window.firstMark === mark, (parseFloat(mark.style.left) * scale).toFixed(4),
                (parseFloat(mark.style.width) * scale).toFixed(4),
                [...document.querySelectorAll('.band .seg.highlight')].map((node) => node.dataset.segment),
                document.getElementById('timeline-end').textContent];
    )";
    // This first run stores the mark in window.firstMark, and its result is dropped. The later
    // runs compare with that node.
    page->run(marks);
    // Twice the length, 2568 s, so both places halve: 1.1293 becomes 0.5646 and 0.9579 becomes
    // 0.4790.
    call(readyCall)["durationMs"] = 2568000;
    page->send(state);
    EXPECT_EQ(page->run(marks), json({true, "0.5646", "0.4790", {"5"}, "42:48"}));
    // Ends move by a second and starts don't: the mark keeps its left edge, and its width becomes
    // 11.3 / 2568 = 0.4400 %.
    for (auto& segment : call(readyCall)["transcript"]["segments"])
        segment["endMs"] = segment["endMs"].get<int>() - 1000;
    page->send(state);
    EXPECT_EQ(page->run(marks), json({true, "0.5646", "0.4400", {"5"}, "42:48"}));

    // Another call with the same segments: the mark of the last one is not carried over.
    json twin = call(readyCall);
    // The segments and their numbers are the same as in the first call, so the id is what tells
    // the page that this is another one.
    twin["id"] = "5E6F7081-0000-4000-8000-000000000001";
    state["calls"].push_back(twin);
    state["selected"] = twin["id"];
    page->send(state);
    EXPECT_EQ(page->run(marks)[3], json::array());
}

TEST_F(PageTest, AMeasureSaysWhatItMeasuresWhenFocused) {
    json tips = page->run(R"(
        const visible = (tile) => getComputedStyle(tile.querySelector('.tip')).visibility;
        return [...document.querySelectorAll('.metric')].map((tile) => {
            const before = visible(tile);
            tile.focus();
            const tip = document.getElementById(tile.getAttribute('aria-describedby'));
            // :focus holds only while the view has the keyboard, which a test beside others may lose.
            const focused = tile.matches(':focus') ? visible(tile) : 'visible';
            return [before, focused, tip === tile.querySelector('.tip'), tip.textContent];
        });
    )");
    ASSERT_EQ(tips.size(), 5u);
    for (const auto& tip : tips) {
        EXPECT_EQ(tip[0], "hidden");
        EXPECT_EQ(tip[1], "visible");
        EXPECT_EQ(tip[2], true);
    }
    // The tiles come in document order: index 2 is the questions and index 4 the response time.
    EXPECT_EQ(tips[2][3], "Le nombre de tes segments qui se terminent par un point d’interrogation.");
    EXPECT_EQ(tips[4][3], "La pause médiane entre le moment où le client se tait et le début de ta réponse.");
}

// ---- Search ----

// Types a search as a keyboard would, and gives the shown rows: id, matched passage and its mark.
json searchFor(PageDriver& page, const std::string& query) {
    // dump() turns the query into an escaped JavaScript string, so one that holds quotes stays a
    // single literal. The rows are read in the same script as the input event, without waiting:
    // the page has to filter while it handles the event. A row without a matched passage gives two
    // nulls.
    return page.run(R"(
        const field = document.getElementById('search');
        field.focus();
        field.value = )" + json(query).dump() + R"(;
        field.dispatchEvent(new Event('input'));
        return [...document.querySelectorAll('#history li.row')].filter((row) => !row.hidden).map((row) => {
            const passage = row.querySelector('.row-match');
            return [row.dataset.id, passage ? passage.textContent : null,
                    passage ? passage.querySelector('mark').textContent : null];
        });
    )");
}

json searchCounts(PageDriver& page) {
    // The count reads as found of total during a search, as in 0 sur 4, and as the plain total
    // without one. The second item is empty while its message is hidden.
    return page.run(R"(
        const empty = document.getElementById('search-empty');
        return [document.getElementById('history-count').textContent, empty.hidden ? '' : empty.textContent];
    )");
}

TEST_F(PageTest, SearchFindsCallsWhateverTheCaseAndAccents) {
    call(failedCall)["contact"] = "Hélène Déjà-Vu";
    // Accents written as separate marks, after a character of two code units.
    call(transcribingCall)["contact"] = "👋 Ame\u0301lie Cre\u0300me";
    page->send(state);
    struct Case {
        std::string query;
        // Each row is the id, the passage with its label run into the text by textContent, and the
        // marked words as the call spells them.
        json rows;
    };
    // Case, accents and outer spaces of the query are ignored, but the mark covers the original
    // spelling: helene deja marks Hélène Déjà. With separate accents and a character of two code
    // units, positions in the folded text and in the original can differ, and amelie creme must
    // still mark the whole name.
    const std::vector<Case> cases = {
        {"BUDGET",
         {{readyCall,
           "Client · 00:14Alors, on a un budget serré cette année, c’est clairement notre principale inquiétude.",
           "budget"}}},
        {"  helene deja ", {{failedCall, "ContactHélène Déjà-Vu", "Hélène Déjà"}}},
        {"déjà", {{failedCall, "ContactHélène Déjà-Vu", "Déjà"}}},
        // Found only in the coaching advice; a typed straight apostrophe finds a curly one.
        {"fourchette", {{readyCall, "CoachingDonner une fourchette dès que le besoin est confirmé.", "fourchette"}}},
        {"l'engagement initial",
         {{readyCall, "Objections…pour réduire l’engagement initial.", "l’engagement initial"}}},
        {"zoom", {{failedCall, "ApplicationZoom", "Zoom"}}},
        {"amelie creme", {{transcribingCall, "Contact👋 Ame\u0301lie Cre\u0300me", "Ame\u0301lie Cre\u0300me"}}},
        // Characters of regular expressions are taken as they are.
        {".*(", json::array()},
        {"x.*1", json::array()},
        {"hacked=1\">", {{markupCall, "Contact…src=x onerror=\"window.hacked=1\">", "hacked=1\">"}}},
        {std::string(1000, 'a'), json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(searchFor(*page, c.query), c.rows);
    }
    // These counts belong to the table's last query, the thousand letters, which matches nothing.
    EXPECT_EQ(searchCounts(*page), json({"0 sur 4", "Aucun appel ne correspond à ta recherche."}));
    // The markup contact was drawn as a passage too; a tag parsed there could have set
    // window.hacked, which outlasts the later queries.
    EXPECT_EQ(page->run("return [document.querySelectorAll('img').length, window.hacked === undefined];"),
              json({0, true}));

    // An empty field shows every call again.
    EXPECT_EQ(searchFor(*page, "").size(), 4u);
    EXPECT_EQ(searchCounts(*page), json({"4", ""}));
    EXPECT_EQ(page->run("return document.querySelectorAll('.row-match').length;"), 0);
    EXPECT_TRUE(posted().empty());
}

TEST_F(PageTest, SearchKeepsFilteringAsStatesArrive) {
    EXPECT_EQ(searchFor(*page, "rentree").size(), 1u);
    // Another call changes, a new one appears, levels move: the text stays and every call is filtered.
    call(failedCall)["contact"] = "Rentrée scolaire";
    // This call must not match: it checks that one arriving during a search is filtered, not just
    // added.
    json added = call(markupCall);
    added["id"] = "5E6F7081-0000-4000-8000-000000000001";
    added["contact"] = "Paul";
    state["calls"].push_back(added);
    state["levels"] = {{"closer", 0.4}, {"client", 0.2}};
    page->send(state);
    json shown = page->run(R"(
        return [document.getElementById('search').value, document.activeElement.id,
                [...document.querySelectorAll('#history li.row')].filter((row) => !row.hidden)
                    .map((row) => row.dataset.id)];
    )");
    // The typed text and the focus survive, and the renamed call joins without a new input event:
    // 2 found of 4 + 1.
    EXPECT_EQ(shown, json({"rentree", "search", {readyCall, failedCall}}));
    EXPECT_EQ(searchCounts(*page), json({"2 sur 5", ""}));

    // A call no longer matching leaves the list; the other call keeps its passage.
    call(failedCall)["contact"] = "";
    page->send(state);
    shown = page->run(R"(
        return [...document.querySelectorAll('#history li.row')].filter((row) => !row.hidden)
            .map((row) => [row.dataset.id, row.querySelector('.row-match mark').textContent]);
    )");
    // Built with json::array because a pair of strings in nested braces would be read as an object
    // with one key.
    EXPECT_EQ(shown, json::array({json::array({readyCall, "rentrée"})}));
}

TEST_F(PageTest, SearchFoldsTheCallsAtIdleTimesOnceTheFieldIsEntered) {
    json many = withCopies(readyCall, 300, "Client n° ");
    page->send(many);
    // Nothing is folded before the field is used; from its focus, the folding runs until every call is done.
    json folding = page->run(R"(
        const field = document.getElementById('search');
        const before = field.hasAttribute('aria-busy');
        field.focus();
        const during = field.getAttribute('aria-busy');
        const start = Date.now();
        while (field.hasAttribute('aria-busy') && Date.now() - start < 60000)
            await new Promise((resolve) => setTimeout(resolve, 20));
        return [before, during, field.hasAttribute('aria-busy')];
    )");
    // No attribute before the focus, true straight after it, and none again at the end.
    EXPECT_EQ(folding, json({false, "true", false}));
    // The copies are numbered from 0 to 299, so exactly one holds this text.
    EXPECT_EQ(searchFor(*page, "n° 299").size(), 1u);
    EXPECT_EQ(searchCounts(*page), json({"1 sur 304", ""}));
    // A call arriving while searching is found too.
    json added = call(markupCall);
    added["id"] = "5E6F7081-0000-4000-8000-000000000999";
    added["contact"] = "Nouvelle n° 299";
    many["calls"].push_back(added);
    page->send(many);
    // The search wasn't typed again: the state alone brought the new match in.
    EXPECT_EQ(searchCounts(*page), json({"2 sur 305", ""}));
}

TEST_F(PageTest, SearchShowsThePassagesOfTheRowsInSightAsTheListScrolls) {
    json many = withCopies(markupCall, 200, "Client n° ");
    page->send(many);
    // The rows in the list, each with its passage's mark, and how many the list stands for.
    const std::string listed = R"(
        const list = document.getElementById('history');
        const rows = [...list.querySelectorAll('li.row')];
        return [list.dataset.size, rows.length < 40, rows.map((row) => row.querySelector('.row-match mark').textContent),
                rows[rows.length - 1].dataset.id];
    )";
    searchFor(*page, "client n");
    json drawn = page->run(listed);
    EXPECT_EQ(drawn[0], "200");
    EXPECT_EQ(drawn[1], true);
    // How many rows are drawn depends on the layout, so the expected list takes its length from
    // the answer. The mark keeps the contact's capital, though the query had none.
    EXPECT_EQ(drawn[2], json(std::vector<std::string>(drawn[2].size(), "Client n")));
    EXPECT_EQ(searchCounts(*page), json({"200 sur 204", ""}));

    // Another query, then the end of the list: the rows brought into sight have their passage.
    searchFor(*page, "n° 1");
    drawn = page->run(listed);
    // Of the numbers 0 to 199, those that start with 1 are 1 itself, 10 to 19 and 100 to 199: 1 +
    // 10 + 100 = 111.
    EXPECT_EQ(drawn[0], "111");
    EXPECT_EQ(drawn[2], json(std::vector<std::string>(drawn[2].size(), "n° 1")));
    // The scroll step shares one function body with listed, hence its own name for the element: a
    // second const list would be a syntax error. The wait lets the page draw the rows at the new
    // position.
    drawn = page->run(R"(
        const history = document.getElementById('history');
        history.scrollTop = history.scrollHeight;
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    )" + listed);
    EXPECT_EQ(drawn[1], true);
    EXPECT_EQ(drawn[2], json(std::vector<std::string>(drawn[2].size(), "n° 1")));
    EXPECT_EQ(drawn[3], "5E6F7081-0000-4000-8000-000000000199");
    EXPECT_EQ(page->run("const list = document.getElementById('history');"
                        "return list.scrollTop > 0 && list.scrollTop + list.clientHeight >= list.scrollHeight - 1;"),
              true);

    // Arrow down from the field goes to the first call found, from wherever the list was.
    EXPECT_EQ(page->run(R"(
        const field = document.getElementById('search');
        field.focus();
        field.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true}));
        return document.activeElement.dataset.id;
    )"),
              "5E6F7081-0000-4000-8000-000000000001");
}

TEST_F(PageTest, ACallChosenFromASearchOpensOnItsFirstMatch) {
    // readyCall must not be the one shown, so that choosing it below is a real change.
    state["selected"] = failedCall;
    page->send(state);
    // "rentrée" is said in segment 5 and written in the summary: the conversation comes first.
    searchFor(*page, "RENTREE");
    EXPECT_EQ(command("document.querySelector('#history li[data-id=\"" + readyCall + "\"]').click();"),
              json({{"action", "select"}, {"id", readyCall}}));
    // The click only posted a command; the call opens when a state names it, as the application
    // would answer.
    state["selected"] = readyCall;
    page->send(state);
    EXPECT_EQ(page->run("return [...document.querySelectorAll('#transcript li.highlight, .band .seg.highlight')]"
                        ".map((node) => node.dataset.segment);"),
              json({"5", "5"}));

    // The call already shown: its match is shown at once, by keyboard too.
    searchFor(*page, "proposition");
    // Enter on the row posts a select command, which command() takes in. No state follows, so the
    // highlight below can come only from the page itself.
    command(R"(
        document.querySelector('#history li[data-id=")" + readyCall + R"("]')
            .dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    )");
    EXPECT_EQ(page->run("return [...document.querySelectorAll('#transcript li.highlight')]"
                        ".map((node) => node.dataset.segment);"),
              json({"7"}));
}

TEST_F(PageTest, ScreenshotOfACallsMeasuresForAPersonToLookAt) {
    // The fixture's conversation alone makes the call, the seller cutting in once.
    call(readyCall)["durationMs"] = 84000;
    // A start at 26 s falls before segment 3 ends at 26.8 s, which makes the overlap.
    call(readyCall)["transcript"]["segments"][3]["startMs"] = 26000;
    page->send(state);
    searchFor(*page, "budget");
    // Waiting for the fonts keeps fallback glyphs out of the picture. The pointer event lights a
    // segment and the focus opens a measure's tip, so both can be in view at once.
    page->run(R"(
        await document.fonts.ready;
        document.querySelector('.insight.objections button.proof')
            .dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));
        document.getElementById('metric-response').focus();
    )");
    EXPECT_EQ(page->run("return document.querySelector('.band .seg.lit').dataset.segment;"), "3");
    // Only the writing of the file is checked; what it shows is left to the eye.
    EXPECT_TRUE(page->snapshot(testOutput() / "page-measures.png"));
}

TEST_F(PageTest, ScreenshotsForAPersonToLookAt) {
    state["notice"] = "L’application n’est pas disponible. Ouvre sa fenêtre d’appel et réessaie.";
    page->send(state);
    // The click leaves a highlighted segment for the pictures that follow.
    page->run("await document.fonts.ready; document.querySelector('.insight.objections button.proof').click();");
    EXPECT_TRUE(page->snapshot(testOutput() / "page.png"));
    // Past the highlight's fade-in, for the picture only.
    page->run("document.getElementById('transcript-panel').scrollIntoView({block: 'start'});"
              "await new Promise((resolve) => setTimeout(resolve, 400));");
    EXPECT_TRUE(page->snapshot(testOutput() / "page-conversation.png"));
    page->run("document.getElementById('settings-open').click();");
    state["settingsStatus"] = "Serveur connecté.";
    page->send(state);
    EXPECT_TRUE(page->snapshot(testOutput() / "page-settings.png"));

    // While a call is being recorded, two minutes in.
    page->run("document.getElementById('settings-close').click();");
    std::time_t started = std::time(nullptr) - 125;
    std::tm utc{};
    gmtime_r(&started, &utc);
    char since[32];
    // gmtime_r gives UTC, matching the Z, so the start doesn't depend on the machine's time zone.
    // The text takes 20 characters of the 32.
    std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // A copy, so the fixture's call stays in the history; a new id and an empty contact set this
    // one apart.
    json recording = call(markupCall);
    recording["id"] = "7D3F2A10-5B8C-4E21-9A4B-0C1D2E3F4A5B";
    recording["contact"] = "";
    recording["phase"] = "recording";
    recording["active"] = true;
    recording["startedAt"] = since;
    state["calls"].insert(state["calls"].begin(), recording);
    state["selected"] = recording["id"];
    state["phase"] = "recording";
    state["activeSince"] = since;
    state["levels"] = {{"closer", 0.62}, {"client", 0.35}};
    state["notice"] = "";
    page->send(state);
    // A second may pass between here and the page's drawing.
    std::string timer = page->run("return document.getElementById('timer').textContent;");
    // 125 s is 2 min 5 s; the second value allows for the tick between.
    EXPECT_TRUE(timer == "02:05" || timer == "02:06") << timer;
    EXPECT_TRUE(page->snapshot(testOutput() / "page-recording.png"));
}

}  // namespace
}  // namespace recorder::testing
