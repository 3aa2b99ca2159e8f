/*
 * Exercises what a user can do with stored calls and settings: rename, open, export, remove and
 * save. Tests place calls on disk before start() loads them, then compare the model's state with
 * the files and with its notice, which stays empty when nothing went wrong. Failures are provoked
 * through the file system, for example with a plain file where a folder is needed.
 */
#include <nlohmann/json.hpp>

#include "model/errors.h"
#include "model/records_json.h"
#include "tests/controller/model_fixture.h"

namespace recorder {
namespace {

using testing::readAll;
using testing::writeAll;

class CallActions : public testing::ModelTest {
protected:
    std::vector<std::string> contacts() {
        std::vector<std::string> names;
        for (const auto& c : model->calls()) names.push_back(c.contact);
        return names;
    }
};

TEST_F(CallActions, RenameTrimsAndCutsToUserPerceivedCharacters) {
    Call call = stored(1);
    auto& m = start();
    // "é" written as e + combining accent: two code points, one character, three bytes.
    std::string accented;
    // 600 bytes in all. The cut keeps 160 characters, which is 480 bytes; counting code points
    // would keep only 80 of them.
    for (int i = 0; i < 200; ++i) accented += "e\u0301";
    const std::pair<std::string, std::string> cases[] = {
        {"   ", ""},
        {"\n  Mme Durand \r\n", "Mme Durand"},
        {std::string(200, 'x'), std::string(160, 'x')},
        {accented, accented.substr(0, 160 * 3)},
    };
    // The cases rename the same call in turn, so each one also replaces the name left by the one
    // before.
    for (const auto& [typed, kept] : cases) {
        m.rename(call.id, typed);
        EXPECT_EQ(m.calls().front().contact, kept);
        EXPECT_EQ(decode<Call>(readAll(root() / call.id.text() / "appel.json")).contact, kept);
    }
    // An unknown id is ignored without a notice.
    m.rename(Uuid::random(), "personne");
    EXPECT_EQ(m.notice(), "");
}

TEST_F(CallActions, ARenameThatCannotBeSavedKeepsTheOldContact) {
    Call call = stored(1, "ancien");
    auto& m = start();
    std::filesystem::remove_all(root() / call.id.text());
    writeAll(root() / call.id.text(), "");
    m.rename(call.id, "nouveau");
    // The new name must not show in memory when it could not reach the disk.
    EXPECT_EQ(m.calls().front().contact, "ancien");
    EXPECT_FALSE(m.notice().empty());
}

TEST_F(CallActions, FilesAreOfferedOnlyWhenTheyHoldSomething) {
    Call call = stored(1);
    auto& m = start();
    auto dir = root() / call.id.text();
    writeAll(dir / "closer.wav", "RIFF....");
    // It exists but has no bytes, so it counts as no file.
    writeAll(dir / "client.wav", "");
    EXPECT_EQ(m.file(call, Side::closer), dir / "closer.wav");
    EXPECT_EQ(m.file(call, Side::client), std::nullopt);
    // Without a side the video is meant, and there is none until visio.mp4 is written below.
    EXPECT_EQ(m.file(call, std::nullopt), std::nullopt);
    writeAll(dir / "visio.mp4", "ftyp");
    EXPECT_EQ(m.file(call, std::nullopt), dir / "visio.mp4");

    // Nothing to open: the opener is not called, so only the second request appears in its list.
    m.openFile(std::nullopt);
    m.openFile(m.file(call, Side::closer));
    EXPECT_EQ(opener.opened, std::vector<std::filesystem::path>{dir / "closer.wav"});
}

TEST_F(CallActions, ExportsAReadablePrettyDocument) {
    // Seconds since the start of 2001 in UTC, which gives the startedAt checked below.
    Call call = stored(762000000);
    // Changes only this copy. The export writes the call it is handed, so the new id and
    // transcript need not be stored.
    call.id = *Uuid::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    call.platform = "Meet/Zoom";
    call.transcript = Transcript{{{1, Side::client, 0, 10, "Allô"}}, {}, std::nullopt};
    auto& m = start();
    savePanel.answer = dir / "export.json";
    spawn(loop, m.exportCall(call));
    loop.runPending();
    // The suggested name takes the first eight characters of the id.
    EXPECT_EQ(savePanel.suggested, std::vector<std::string>{"appel-1B4E28BA.json"});
    std::string text = readAll(dir / "export.json");
    EXPECT_NE(text.find("\"Meet/Zoom\""), std::string::npos) << "slashes are not escaped";
    EXPECT_NE(text.find("\n  \"contact\""), std::string::npos) << "one member per line";
    EXPECT_LT(text.find("\"contact\""), text.find("\"durationMs\"")) << "members sorted by name";
    auto document = nlohmann::json::parse(text);
    EXPECT_EQ(document["startedAt"], "2025-02-23T10:40:00Z");
    EXPECT_EQ(document["transcript"]["segments"][0]["text"], "Allô");
    EXPECT_EQ(m.notice(), "");
}

TEST_F(CallActions, ACancelledOrFailedExportChangesNothingElse) {
    Call call = stored(1);
    auto& m = start();
    // The panel has no answer yet, which stands for a cancelled dialog and is not an error.
    spawn(loop, m.exportCall(call));
    loop.runPending();
    EXPECT_EQ(m.notice(), "") << "cancelled";

    savePanel.answer = dir / "missing-folder" / "export.json";
    spawn(loop, m.exportCall(call));
    loop.runPending();
    EXPECT_FALSE(m.notice().empty());
    // The export reports the missing folder and does not create it.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
}

TEST_F(CallActions, RemovingMovesTheSelectionToTheNewestCall) {
    // The larger number is the later start, so a is the newest and comes first.
    Call a = stored(30, "a"), b = stored(20, "b"), c = stored(10, "c");
    auto& m = start();
    m.setSelected(b.id);
    m.remove(c.id);
    EXPECT_EQ(contacts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.selected(), b.id) << "another call's removal keeps the selection";
    m.remove(b.id);
    // The selected call itself is gone, so the newest remaining one takes over; with none left,
    // the selection is empty.
    EXPECT_EQ(m.selected(), a.id);
    m.remove(a.id);
    EXPECT_FALSE(m.selected());
    EXPECT_FALSE(std::filesystem::exists(root() / a.id.text()));
}

TEST_F(CallActions, RemovingACallDeletedByHandSaysWhy) {
    Call a = stored(30, "a");
    auto& m = start();
    std::filesystem::remove_all(root() / a.id.text());
    m.remove(a.id);
    EXPECT_FALSE(m.notice().empty());
    // The call stays in the list because its removal failed.
    EXPECT_EQ(m.calls().size(), 1u);
}

TEST_F(CallActions, ACallBeingRecordedIsNotRemoved) {
    offerWhatsApp();
    auto& m = start();
    spawn(loop, m.start());
    // activeCall() is read below, so the recording has to be under way first.
    ASSERT_TRUE(loop.runUntil([&] { return m.phase() == RecorderModel::CapturePhase::recording; }));
    m.remove(m.activeCall()->id);
    EXPECT_EQ(m.calls().size(), 1u);
    EXPECT_EQ(m.notice(), "");
    // Stopping also starts an analysis. Both are waited for so that no work is still running when
    // the fixture is taken down.
    spawn(loop, m.stop());
    ASSERT_TRUE(loop.runUntil([&] { return m.phase() == RecorderModel::CapturePhase::idle; }));
    ASSERT_TRUE(loop.runUntil([&] { return m.analyzing().empty(); }));
}

TEST_F(CallActions, SettingsChangeOnlyOnceSaved) {
    auto& m = start();
    m.saveSettings({"https://analyse.example.fr", "jeton"});
    EXPECT_EQ(m.config().token, "jeton");
    // Kept to show that the refused settings leave the file exactly as it was.
    std::string saved = readAll(root() / "server.json");
    try {
        // Plain http is accepted for the local machine only, so an address on the local network is
        // refused.
        m.saveSettings({"http://192.168.1.10:8765", "autre"});
        FAIL();
    } catch (const RecorderError& e) {
        EXPECT_EQ(e.message(), "Utilise une adresse HTTPS ou http://127.0.0.1 avec son port.");
    }
    EXPECT_EQ(m.config().endpoint, "https://analyse.example.fr");
    EXPECT_EQ(readAll(root() / "server.json"), saved);
}

TEST_F(CallActions, WithoutAStoreSettingsCannotBeSaved) {
    // A file in place of the root folder, put there before start(), leaves the model without a
    // store. It still starts, with default settings.
    writeAll(root(), "");
    auto& m = start();
    try {
        m.saveSettings({"https://analyse.example.fr", ""});
        FAIL();
    } catch (const RecorderError& e) {
        EXPECT_EQ(e.message(), "Réglages locaux indisponibles.");
    }
    EXPECT_EQ(m.config(), ServerConfig{});
}

}  // namespace
}  // namespace recorder
