/*
 * Exercises the on-disk history: one directory per call holding appel.json, with the settings file
 * beside them. Most tests write through save() or plant raw files by hand, then compare what
 * load() returns with what the directory really contains. Contacts serve as labels to recognise
 * calls and their order. Tests of the trash use a root under XDG_DATA_HOME instead of a TempDir
 * and clear it themselves. The last test leaves the store aside and kills a process in the middle
 * of an atomic write.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "model/atomic_file.h"
#include "model/call_store.h"
#include "model/errors.h"
#include "model/records_json.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using testing::permissions;
using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Seconds count from the start of 2001, so a larger number is a newer call and sorts nearer the
// front.
Call callAt(double seconds, const std::string& contact = "") {
    Call call = Call::create("WhatsApp");
    call.startedAt = dateFromReferenceSeconds(seconds);
    call.contact = contact;
    return call;
}

std::vector<std::string> contacts(const std::vector<Call>& calls) {
    std::vector<std::string> result;
    for (const auto& c : calls) result.push_back(c.contact);
    return result;
}

TEST(CallStore, CreatesItsRootPrivatelyUnderTheUserDataDirectory) {
    EXPECT_EQ(CallStore::defaultRoot(), std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Recorder Vantilmore");
    TempDir dir;
    CallStore store(dir / "a/b/root");
    // The parents made along the way must be private too, not just the last directory.
    EXPECT_EQ(permissions(dir / "a"), 0700u);
    EXPECT_EQ(permissions(dir / "a/b/root"), 0700u);
    // The mode is changed to one the store would not choose, so a constructor that reset
    // permissions would be caught.
    std::filesystem::permissions(dir / "a/b/root", std::filesystem::perms(0750));
    CallStore again(dir / "a/b/root");
    EXPECT_EQ(permissions(dir / "a/b/root"), 0750u) << "an existing directory is accepted as it is";
}

TEST(CallStore, FailsWhenTheRootCannotBeCreated) {
    TempDir dir;
    writeAll(dir / "file", "x");
    // A path cannot continue below a plain file, so this fails even for root.
    EXPECT_THROW(CallStore(dir / "file/root"), PlatformError);
}

TEST(CallStore, SavesEachCallInItsOwnDirectory) {
    TempDir dir;
    CallStore store(dir.path());
    Call call = callAt(100, "premier");
    store.save(call);
    call.contact = "second";
    store.save(call);
    auto directory = dir / call.id.text();
    EXPECT_EQ(permissions(directory), 0700u);
    EXPECT_EQ(decode<Call>(readAll(directory / "appel.json")).contact, "second");
    // Two saves must leave a single entry, appel.json: the second replaces the first, and whatever
    // the write used on the way is gone.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(directory)) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST(CallStore, LoadsNewestFirstKeepingListingOrderForTies) {
    TempDir dir;
    CallStore store(dir.path());
    // Two calls share second 20, so the date alone cannot order them.
    for (auto [seconds, name] : {std::pair{10.0, "ancien"}, {30.0, "récent"}, {20.0, "égal-1"}, {20.0, "égal-2"}})
        store.save(callAt(seconds, name));
    auto calls = store.load();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls.front().contact, "récent");
    EXPECT_EQ(calls.back().contact, "ancien");
    // Ties keep the order in which the directory lists them.
    std::vector<std::string> listed;
    // The order in which a directory lists its entries is unspecified and need not be the order of
    // creation. It is read back here rather than assumed, with nothing changed in the directory
    // since load().
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        auto c = decode<Call>(readAll(e.path() / "appel.json"));
        if (c.startedAt == dateFromReferenceSeconds(20)) listed.push_back(c.contact);
    }
    auto names = contacts(calls);
    // The tied calls fill positions 1 and 2, between the newest and the oldest.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 3), listed);
}

TEST(CallStore, ALongHistoryLoadsWholeAndInOrder) {
    TempDir dir;
    CallStore store(dir.path());
    // The remainder n % 3 spreads 150 calls over three dates, fifty to each, so long runs of ties
    // test that the order holds on a large listing.
    for (int n = 0; n < 150; ++n) store.save(callAt(n % 3, std::to_string(n)));
    writeAll(dir / Uuid::random().text(), "not a call");
    auto calls = store.load();
    ASSERT_EQ(calls.size(), 150u);
    std::vector<std::string> listed;  // ties keep the directory's order
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        if (std::filesystem::is_directory(e)) listed.push_back(decode<Call>(readAll(e.path() / "appel.json")).contact);
    std::vector<std::string> expected;
    // Dates go from newest to oldest, and within each the listing order is kept. Contact "7", for
    // example, has 7 % 3 = 1 and falls in the middle group.
    for (int seconds : {2, 1, 0})
        for (const auto& name : listed)
            if (std::stoi(name) % 3 == seconds) expected.push_back(name);
    EXPECT_EQ(contacts(calls), expected);
}

TEST(CallStore, SkipsWhatIsNotAReadableCallAndLeavesItAlone) {
    TempDir dir;
    CallStore store(dir.path());
    Call good = callAt(5, "bon");
    store.save(good);

    // A lower-case directory name still holds a call.
    Call lower = callAt(6, "minuscules");
    std::string lowerName = lower.id.text();
    // The id inside the file stays in upper case; only the directory name differs from id.text().
    std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(), ::tolower);
    std::filesystem::create_directory(dir / lowerName);
    writeAll(dir / lowerName / "appel.json", encode(lower));

    writeAll(dir / "server.json", R"({"endpoint":"https://a.fr","token":""})");
    writeAll(dir / ".DS_Store", "x");
    std::filesystem::create_directory(dir / Uuid::random().text());  // no call file
    writeAll(dir / Uuid::random().text(), "a plain file");
    auto badPhase = dir / Uuid::random().text();
    std::filesystem::create_directory(badPhase);
    std::string bad = encode(callAt(7));
    // The 11 characters replaced are the nine letters of the phase and their two quotes. A single
    // capital is enough to make the file unreadable, while the JSON itself stays valid.
    bad.replace(bad.find("\"recording\""), 11, "\"Recording\"");
    writeAll(badPhase / "appel.json", bad);
    auto truncated = dir / Uuid::random().text();
    std::filesystem::create_directory(truncated);
    // Forty characters stop well inside the object, as a file cut short would.
    writeAll(truncated / "appel.json", encode(callAt(8)).substr(0, 40));

    EXPECT_EQ(contacts(store.load()), (std::vector<std::string>{"minuscules", "bon"}));
    EXPECT_EQ(readAll(badPhase / "appel.json"), bad) << "an unreadable call file is never rewritten";
}

TEST(CallStore, AHugeOrDeeplyNestedCallFileIsSkippedAndLeftAlone) {
    TempDir dir;
    CallStore store(dir.path());
    store.save(callAt(5, "bon"));

    // A 2 GB contact, as a sparse file: nothing of it is read.
    Call huge = callAt(6, "");
    auto hugeDir = dir / huge.id.text();
    std::filesystem::create_directory(hugeDir);
    std::string text = encode(huge);
    // The match is 12 characters long, so adding 11 lands between the two quotes of the empty
    // contact. The text is split there to stretch the value from inside.
    auto cut = text.find(R"("contact":"")") + 11;
    writeAll(hugeDir / "appel.json", text.substr(0, cut));
    // Growing the file leaves a hole of 2^31 zero bytes that takes almost no disk space, but
    // counts fully in the file size.
    std::filesystem::resize_file(hugeDir / "appel.json", (2ull << 30) + cut);
    {
        // Append mode puts the rest of the JSON after the hole. The inner scope closes the stream,
        // so the size measured next includes it.
        std::ofstream tail(hugeDir / "appel.json", std::ios::app | std::ios::binary);
        tail << text.substr(cut);
    }
    auto hugeSize = std::filesystem::file_size(hugeDir / "appel.json");

    Call deep = callAt(7, "");
    auto deepDir = dir / deep.id.text();
    std::filesystem::create_directory(deepDir);
    std::string nested = encode(deep);
    // Inserted just before the closing brace, the extra key holds balanced brackets. Only the
    // depth of 100000 is out of the ordinary.
    nested.insert(nested.size() - 1, R"(,"extra":)" + std::string(100000, '[') + std::string(100000, ']'));
    writeAll(deepDir / "appel.json", nested);

    EXPECT_EQ(contacts(store.load()), std::vector<std::string>{"bon"});
    EXPECT_EQ(std::filesystem::file_size(hugeDir / "appel.json"), hugeSize);
    EXPECT_EQ(readAll(deepDir / "appel.json"), nested);
}

TEST(CallStore, FailsToLoadAnUnlistableRoot) {
    TempDir dir;
    CallStore store(dir / "root");
    std::filesystem::remove(dir / "root");
    // A history that cannot be listed must not pass for an empty one, so load() throws instead of
    // returning no calls.
    EXPECT_THROW(store.load(), PlatformError);
}

TEST(CallStore, SavesSettingsPrivatelyAndOnlyWhenUsable) {
    TempDir dir;
    CallStore store(dir.path());
    store.saveConfig({"https://analyse.example.fr", "secret"});
    EXPECT_EQ(permissions(store.configFile()), 0600u);
    EXPECT_EQ(decode<ServerConfig>(readAll(store.configFile())).token, "secret");

    // Plain http to another machine is refused before anything is written, so the earlier token
    // must still be in the file.
    EXPECT_THROW(store.saveConfig({"http://192.168.0.10:8765", "autre"}), RecorderError);
    EXPECT_EQ(decode<ServerConfig>(readAll(store.configFile())).token, "secret");
}

TEST(CallStore, TellsWhetherAFileHasContent) {
    TempDir dir;
    writeAll(dir / "empty.wav", "");
    writeAll(dir / "full.wav", "RIFF");
    // Empty and missing files both answer false, and a missing one raises no error.
    EXPECT_FALSE(CallStore::hasFile(dir / "empty.wav"));
    EXPECT_FALSE(CallStore::hasFile(dir / "missing.wav"));
    EXPECT_TRUE(CallStore::hasFile(dir / "full.wav"));
}

TEST(CallStore, MovesACallToTheUserTrash) {
    // The trash lives in the (test) user's data directory; the store must sit on the same disk.
    auto root = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "trash-test";
    CallStore store(root);
    Call call = callAt(1);
    store.save(call);
    writeAll(store.directory(call.id) / "client.wav", "RIFF");
    store.remove(call.id);
    EXPECT_FALSE(std::filesystem::exists(store.directory(call.id)));
    auto trashed = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Trash/files" / call.id.text();
    // The directory moves as a whole and keeps its name, so the tracks stay beside the call file.
    EXPECT_TRUE(std::filesystem::exists(trashed / "client.wav"));
    EXPECT_THROW(store.remove(call.id), PlatformError) << "a directory deleted by hand";
    std::filesystem::remove_all(root);
}

TEST(CallStore, KeepsEachCallInTheDirectoryItWasFoundIn) {
    auto root = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "found-test";
    // This root has a fixed name and outlives a run that stopped early, so leftovers are cleared
    // before the count of calls is checked.
    std::filesystem::remove_all(root);
    CallStore store(root);
    Call call = callAt(1, "avant");
    std::string lowerName = call.id.text();
    std::transform(lowerName.begin(), lowerName.end(), lowerName.begin(), ::tolower);
    auto found = root / lowerName;
    std::filesystem::create_directory(found);
    writeAll(found / "appel.json", encode(call));
    writeAll(found / "client.wav", "RIFF");
    Call fresh = callAt(2, "nouveau");
    store.save(fresh);

    ASSERT_EQ(store.load().size(), 2u);
    // Copied after load(), the copy must know the lower-case directory as well as the original
    // does.
    const CallStore copy = store;  // the flows work on copies
    EXPECT_EQ(copy.directory(call.id), found);
    EXPECT_TRUE(CallStore::hasFile(copy.directory(call.id) / "client.wav"));
    // A call saved by the store itself gets the directory named by id.text(), in upper case.
    EXPECT_EQ(store.directory(fresh.id), root / fresh.id.text());

    call.contact = "après";
    // The copy is const, yet it can save. The write must land in the directory where the call was
    // found.
    copy.save(call);
    EXPECT_EQ(decode<Call>(readAll(found / "appel.json")).contact, "après");
    EXPECT_FALSE(std::filesystem::exists(root / call.id.text())) << "no second directory for the same call";
    EXPECT_EQ(contacts(store.load()), (std::vector<std::string>{"nouveau", "après"}));

    store.remove(call.id);
    EXPECT_FALSE(std::filesystem::exists(found));
    // The trash keeps the name found on disk, not the one id.text() would give.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Trash/files" / lowerName /
                                        "client.wav"));
    EXPECT_EQ(contacts(store.load()), std::vector<std::string>{"nouveau"});
    std::filesystem::remove_all(root);
}

TEST(AtomicFile, AKilledWriterLeavesTheOldFileWhole) {
    TempDir dir;
    auto file = dir / "appel.json";
    // The old content is 64 KiB of one letter and the new one 64 MiB of another, so a mixed or
    // shortened file equals neither.
    std::string old(1 << 16, 'a');
    writeAtomically(file, old, 0600);
    // Write a large new content in a child and kill it part-way, many times.
    std::string large(64 << 20, 'b');
    // The wait before the kill grows by 2 ms per attempt, from 0 to 8 ms, so that the kill can
    // fall at different moments of the write.
    for (int attempt = 0; attempt < 5; ++attempt) {
        pid_t child = ::fork();
        if (child == 0) {
            // The child leaves through _exit, which skips destructors. An ordinary return would
            // let its copy of TempDir delete the directory the parent still uses.
            writeAtomically(file, large, 0600);
            ::_exit(0);
        }
        ::usleep(2000 * attempt);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been waited for by now, so nothing writes any more while the file is read.
        auto now = readAll(file);
        EXPECT_TRUE(now == old || now == large) << "size " << now.size();
        // A child that finished in time has replaced the file, so the old content is put back for
        // the next attempt to start from.
        if (now == large) writeAtomically(file, old, 0600);
    }
}

}  // namespace
}  // namespace recorder
