// The updater against a real HTTPS server on 127.0.0.1, with a certificate and
// a signing key made for the test, installing into a bundle of its own.
#include "update/bundle_updater.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <nlohmann/json.hpp>

#include "controller/recorder_updates.h"
#include "tests/controller/model_fixture.h"
#include "tests/support/analysis_server.h"
#include "tests/update/tar_builder.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;

// A libsodium signing pair, new for each object, so two of them give a trusted signer and a
// stranger. The public half goes into the bundle as text; the secret half stays here to sign
// archives.
struct KeyPair {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    KeyPair() { crypto_sign_keypair(publicKey, secretKey); }

    std::string publicText() const { return base64(publicKey, sizeof publicKey); }
    // Signs exactly the bytes given and returns the signature apart from them, in base64 for the
    // feed. It therefore does not fit a shortened copy of the same archive.
    std::string sign(const std::string& content) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                             secretKey);
        return base64(signature, sizeof signature);
    }
    static std::string base64(const unsigned char* bytes, std::size_t size) {
        // The encoded length counts a terminating NUL: a 32-byte key needs 44 characters plus 1,
        // so 45 are reserved.
        std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
        // Drops that NUL, which would otherwise end up inside the feed and the ini file.
        text.resize(text.size() - 1);
        return text;
    }
};

// A fresh self-signed certificate for 127.0.0.1, made in dir, for a server of the test to speak https.
testing::AnalysisServer::Tls selfSignedCertificate(const std::filesystem::path& dir) {
    testing::AnalysisServer::Tls tls{dir / "cert.pem", dir / "key.pem"};
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                tls.key.string() + "' -out '" + tls.certificate.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return tls;
}

// Plays the user's part and records what was shown. open rises when a download begins and falls
// when it ends, so 0 after a check means that no progress dialog was left up.
class FakeDialogs : public UpdateDialogs {
public:
    bool accept = true;
    bool cancelDownload = false;  // as the user would, pressing Annuler as soon as it shows
    std::vector<std::string> offers, messages;
    std::uint64_t received = 0, total = 0;
    int downloads = 0, open = 0;

    Task<bool> offer(std::string version) override {
        offers.push_back(version);
        co_return accept;
    }
    void beginDownload(std::function<void()> cancel) override {
        ++downloads;
        ++open;
        // Called before beginDownload() has returned, so the updater must bear a cancellation that
        // comes this early.
        if (cancelDownload) cancel();
    }
    void showProgress(std::uint64_t r, std::uint64_t t) override { received = r, total = t; }
    void endDownload() override { --open; }
    void inform(const std::string& message) override { messages.push_back(message); }
};

// Turns the end of a task into a flag the loop can wait on. The flag is held by reference and must
// outlive the task; if the task throws, it stays false.
Task<void> markDone(Task<void> task, bool& done) {
    co_await task;
    done = true;
}

// Every file under a directory with its content (a link as its target), to see that nothing changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    // Keyed by relative path and sorted, so two snapshots compare equal whatever order the
    // directory was listed in. Directories are entered as "/", which makes an empty one left
    // behind visible too.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        auto name = std::filesystem::relative(entry.path(), root).string();
        // Links are tested first because is_regular_file() follows them and would record the
        // target's content instead.
        if (entry.is_symlink()) files[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_regular_file()) files[name] = testing::readAll(entry.path());
        else files[name] = "/";
    }
    return files;
}

class BundleUpdaterTest : public testing::ModelTest {
protected:
    // Lays out version 0.1.0 as the installed bundle, from the same list of files that the release
    // archives are made of.
    void SetUp() override {
        // libsodium answers 0 on success and 1 when it was already initialised; only a negative
        // value is a failure.
        ASSERT_GE(sodium_init(), 0);
        // The bundle sits alone in apps, so anything an update leaves beside it can be seen.
        installed = dir / "apps" / "recorder-vantilmore";
        for (const auto& entry : bundle("0.1.0")) {
            // Directory entries are not needed here: each file's parent directories are created
            // just below.
            if (entry.kind == testing::TarEntry::Kind::directory) continue;
            std::filesystem::create_directories((installed / entry.path).parent_path());
            testing::writeAll(installed / entry.path, entry.content);
            std::filesystem::permissions(installed / entry.path, std::filesystem::perms(entry.mode));
        }
    }

    // A release's files, as its archive holds them.
    std::vector<testing::TarEntry> bundle(const std::string& version) {
        // The version appears in the program, the ini file and the page, so a test can tell which
        // release each came from. The feed address and the public key stand in the ini file, while
        // settings() passes neither.
        return {{"bin", "", testing::TarEntry::Kind::directory, "", 0755},
                {"bin/recorder-vantilmore", "#!/bin/sh\necho " + version + "\n", testing::TarEntry::Kind::file, "", 0755},
                {"share/recorder-vantilmore/information.ini",
                 "[Recorder Vantilmore]\nVersion=" + version + "\nUpdateFeed=" + url("/feed.json") +
                     "\nUpdateKey=" + signer.publicText() + "\n",
                 testing::TarEntry::Kind::file, "", 0644},
                {"share/recorder-vantilmore/ui/index.html", "<p>" + version + "</p>", testing::TarEntry::Kind::file, "",
                 0644}};
    }

    // Announces a release in the feed and serves its archive.
    void publish(const std::string& version, const std::string& archive, const std::string& signature,
                 std::size_t size) {
        // Archive, signature and size are taken as given and not checked against each other, so a
        // test can announce one thing and serve another.
        nlohmann::json feed{{"version", version},
                            {"archive", url("/release.tar.gz")},
                            {"size", size},
                            {"signature", signature}};
        server.answer("/feed.json", {200, feed.dump()});
        server.answer("/release.tar.gz", {200, archive, "application/gzip"});
    }
    // The honest release: size and signature are both taken from the very bytes that are served.
    void publish(const std::string& version) {
        auto archive = testing::tarGz(bundle(version));
        publish(version, archive, signer.sign(archive), archive.size());
    }

    BundleUpdater::Settings settings() {
        // The certificate handed over is that of the fixture's own server, so a second server with
        // another certificate is not covered by it. The 1s is what a test advances the loop by to
        // set off the first automatic check.
        return {installed, {tls.certificate}, 1s, 24h};
    }

    // Passes true, for a check the user asked for, and runs the loop until it has finished. On
    // return, what the dialogs recorded can be examined.
    void checkByUser(BundleUpdater& updater) {
        bool done = false;
        spawn(loop, markDone(updater.check(true), done));
        ASSERT_TRUE(loop.runUntil([&] { return done; }));
    }

    std::string url(const std::string& path) const { return server.endpoint() + path; }

    std::string installedVersion() {
        return testing::readAll(installed / "bin/recorder-vantilmore");
    }

    // The order matters: the certificate files must exist before the server starts with them.
    // bundle() needs both the signer and the server's address, which is why the installation waits
    // for SetUp().
    KeyPair signer;
    testing::AnalysisServer::Tls tls = selfSignedCertificate(dir.path());
    testing::AnalysisServer server{true, tls};
    std::filesystem::path installed;
    FakeDialogs dialogs;
    int relaunches = 0;
};

TEST_F(BundleUpdaterTest, InstallsANewReleaseAndRelaunchesAtOnceWhenIdle) {
    publish("0.2.0");
    // RecorderUpdates owns the updater; this pointer is filled in by the factory and is good only
    // while updates lives.
    BundleUpdater* updater = nullptr;
    RecorderUpdates updates(loop, true, [&] {
        auto made = std::make_unique<BundleUpdater>(loop, dialogs, settings(), [&] { ++relaunches; });
        updater = made.get();
        return made;
    });
    start();
    updates.attach(model);
    updates.check();
    // Also stops at a message, so a failed update shows its text in the checks below instead of
    // only running out of time.
    ASSERT_TRUE(loop.runUntil([&] { return relaunches > 0 || !dialogs.messages.empty(); }));

    EXPECT_EQ(dialogs.offers, std::vector<std::string>{"0.2.0"});
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{});
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(installedVersion(), "#!/bin/sh\necho 0.2.0\n");
    EXPECT_EQ(testing::readAll(installed / "share/recorder-vantilmore/ui/index.html"), "<p>0.2.0</p>");
    EXPECT_EQ(dialogs.total, dialogs.received) << "the progress reached the end";
    EXPECT_EQ(dialogs.open, 0);
    // Counts the entries of apps: 1 is the bundle itself, with no temporary or former copy next to
    // it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "apps"), {}), 1) << "nothing left beside";

    // Now current: a check by the user says so and offers nothing.
    checkByUser(*updater);
    EXPECT_EQ(dialogs.offers.size(), 1u);
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Recorder Vantilmore est à jour (version 0.2.0)."});
}

TEST_F(BundleUpdaterTest, WaitsForTheRecordingToEndBeforeRelaunching) {
    publish("0.2.0");
    // Empty until a relaunch happens, then the phase of the first call at that very moment, which
    // a check made after the loop could no longer tell.
    std::optional<Call::Phase> recordedCallAtRelaunch;
    RecorderUpdates updates(loop, true, [&] {
        return std::make_unique<BundleUpdater>(loop, dialogs, settings(), [&] {
            ++relaunches;
            recordedCallAtRelaunch = model->calls().front().phase;
        });
    });
    start();
    updates.attach(model);
    recordWhatsApp();

    loop.advance(1s);  // the updater's own first check
    ASSERT_TRUE(loop.runUntil([&] { return !dialogs.messages.empty(); }));
    EXPECT_EQ(installedVersion(), "#!/bin/sh\necho 0.2.0\n") << "installed beside the running recording";
    EXPECT_EQ(dialogs.messages.back(),
              "La version 0.2.0 est installée. Recorder Vantilmore redémarrera à la fin de l’enregistrement ou de "
              "l’analyse.");
    loop.runPending();
    // Pending work has just been run, so a relaunch queued too early would already be counted.
    EXPECT_EQ(relaunches, 0);

    spawn(loop, model->stop());
    ASSERT_TRUE(loop.runUntil([&] { return model->canRelaunch() && relaunches > 0; }));
    EXPECT_EQ(relaunches, 1);
    // Not between the recording's end and its analysis's start: the analysis ran first (here it
    // fails, no server being set).
    EXPECT_EQ(recordedCallAtRelaunch, Call::Phase::failed);
}

TEST_F(BundleUpdaterTest, RefusesABadReleaseAndChangesNothing) {
    // A valid key pair, but not the one whose public half stands in the installed ini file.
    KeyPair stranger;
    const auto good = testing::tarGz(bundle("0.2.0"));
    const auto truncated = good.substr(0, good.size() / 2);
    const auto older = testing::tarGz(bundle("0.0.9"));
    auto escaping = bundle("0.2.0");
    // Everything else in this bundle is in order, so the refusal can only be due to this one
    // entry.
    escaping.push_back({"../escaped", "x", testing::TarEntry::Kind::file, "", 0644});
    const auto hostile = testing::tarGz(escaping);
    // Speaks plain http. It is there to be redirected to, and the last check of the test reads
    // whether it received any request.
    testing::AnalysisServer plain;
    plain.answer("/feed.json", {200, "{}"});
    std::filesystem::create_directories(dir / "stranger");
    // Its certificate is made in a directory of its own, as the file names are fixed and would
    // overwrite those of the fixture's server.
    testing::AnalysisServer untrusted(true, selfSignedCertificate(dir / "stranger"));
    untrusted.answer("/release.tar.gz", {200, good, "application/gzip"});

    // says is a fragment of the expected message. It shows that the release was refused for the
    // intended reason and not by some other check.
    struct Case {
        const char* what;
        std::function<void()> publishIt;
        const char* says;
    };
    // Each case breaks one thing and keeps the rest right. Cut short in transit, the archive has
    // half the announced size; signed but cut short, size and signature fit the half, so only
    // reading it can fail. The older release is signed too, and only the 0.0.9 inside contradicts
    // the 0.2.0 of the feed.
    const std::vector<Case> cases = {
        {"signed by another key", [&] { publish("0.2.0", good, stranger.sign(good), good.size()); }, "signature"},
        {"cut short in transit", [&] { publish("0.2.0", truncated, signer.sign(good), good.size()); }, "incomplète"},
        {"signed but cut short", [&] { publish("0.2.0", truncated, signer.sign(truncated), truncated.size()); },
         "illisible"},
        {"an older release under a newer number", [&] { publish("0.2.0", older, signer.sign(older), older.size()); },
         "version annoncée"},
        {"an entry outside the bundle", [&] { publish("0.2.0", hostile, signer.sign(hostile), hostile.size()); },
         "entrée refusée"},
        {"a feed that sends to plain http",
         [&] {
             // The feed is asked for over https and answers with a redirect to http, so the
             // refusal must come before the redirect is followed.
             server.answer("/feed.json", {302, "", "text/plain", {{"Location", plain.endpoint() + "/feed.json"}}});
         },
         "HTTPS"},
        {"an archive from a server whose certificate is not trusted",
         [&] {
             // Size and signature are those of the good archive, which leaves the other server's
             // certificate as the only ground for refusal.
             nlohmann::json feed{{"version", "0.2.0"},
                                 {"archive", untrusted.endpoint() + "/release.tar.gz"},
                                 {"size", good.size()},
                                 {"signature", signer.sign(good)}};
             server.answer("/feed.json", {200, feed.dump()});
         },
         "certificat du serveur"},
    };
    // Taken of apps and not of the bundle alone, so files left beside it would count as a change.
    const auto before = snapshot(dir / "apps");
    // One updater serves all the cases, so a refused release must also leave it able to run the
    // next check.
    BundleUpdater updater(loop, dialogs, settings(), [&] { ++relaunches; });
    for (const auto& c : cases) {
        // Emptied for each case, so the single message expected below belongs to this one.
        dialogs.messages.clear();
        c.publishIt();
        checkByUser(updater);
        ASSERT_EQ(dialogs.messages.size(), 1u) << c.what;
        EXPECT_NE(dialogs.messages.front().find(c.says), std::string::npos) << c.what << ": " << dialogs.messages.front();
        // rfind() with position 0 can only match at the start, so this asks whether the message
        // begins with that sentence.
        EXPECT_EQ(dialogs.messages.front().rfind("La mise à jour n’a pas abouti. ", 0), 0u) << c.what;
        EXPECT_EQ(snapshot(dir / "apps"), before) << c.what;
        EXPECT_EQ(dialogs.open, 0) << c.what;
    }
    EXPECT_EQ(relaunches, 0);
    EXPECT_TRUE(plain.received().empty()) << "nothing is asked of a plain http server";
}

TEST_F(BundleUpdaterTest, OffersNothingOlderAndStaysQuietOnItsOwnChecks) {
    publish("0.0.9");
    BundleUpdater updater(loop, dialogs, settings(), [&] { ++relaunches; });
    // 0.0.9 is below the installed 0.1.0, so the user is told that the bundle is up to date, with
    // the installed number and not the announced one.
    checkByUser(updater);
    EXPECT_TRUE(dialogs.offers.empty()) << "a downgrade is never offered";
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{"Recorder Vantilmore est à jour (version 0.1.0)."});

    // Its own checks say nothing of an unreachable feed, nor of being current.
    dialogs.messages.clear();
    server.answer("/feed.json", {500, "oops", "text/plain"});
    bool done = false;
    // checkByUser() would pass true; false makes this one of the updater's own checks, for which
    // the server error must stay silent.
    spawn(loop, markDone(updater.check(false), done));
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
    EXPECT_TRUE(dialogs.messages.empty());

    // A release declined now is not installed.
    publish("0.2.0");
    dialogs.accept = false;
    checkByUser(updater);
    // The only offer of the whole test, as neither earlier check added one.
    EXPECT_EQ(dialogs.offers, std::vector<std::string>{"0.2.0"});
    EXPECT_EQ(installedVersion(), "#!/bin/sh\necho 0.1.0\n");
    EXPECT_EQ(relaunches, 0);
}

TEST_F(BundleUpdaterTest, ADownloadCancelledByTheUserInstallsNothingAndSaysNothing) {
    publish("0.2.0");
    const auto before = snapshot(dir / "apps");
    dialogs.cancelDownload = true;
    BundleUpdater updater(loop, dialogs, settings(), [&] { ++relaunches; });
    checkByUser(updater);
    // Shows that a download did begin, so the empty results below come from the cancellation and
    // not from a check that found no release.
    EXPECT_EQ(dialogs.downloads, 1);
    EXPECT_EQ(dialogs.open, 0);
    EXPECT_EQ(dialogs.messages, std::vector<std::string>{}) << "the user knows it was cancelled";
    EXPECT_EQ(snapshot(dir / "apps"), before) << "nothing installed, nothing left beside";
    EXPECT_EQ(relaunches, 0);
}

}  // namespace
}  // namespace recorder
