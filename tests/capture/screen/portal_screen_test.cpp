// The Wayland screen through the ScreenCast portal: headless mutter's real PipeWire stream behind
// the test portal of scripts/with-services.sh --wayland, whose consent dialog is scripted.
#include "capture/screen/portal_screen.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "async/manual_loop.h"
#include "capture/screen/movie_recording.h"
#include "model/errors.h"
#include "tests/support/decoded_video.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;

// Keeps the token in memory only. Handing one object to two successive recordings carries the
// first one's token into the second, and an empty optional means there is no choice to restore.
class KeptToken final : public ScreenShareMemory {
public:
    std::optional<std::string> restoreToken() const override { return token; }
    void keepRestoreToken(const std::string& value) override { token = value; }
    std::optional<std::string> token;
};

// A native Wayland window of one colour, over the whole screen unless a size ("320x240") is given.
class ColourWindow {
public:
    // Returns once the file `shown` exists, so a recording started afterwards finds the window on
    // screen. The variable read in the child cannot be null in these tests, because SetUp skips
    // them without it.
    ColourWindow(const char* colour, const std::filesystem::path& shown, const char* size = nullptr) {
        pid_ = ::fork();
        // Only the child sees these settings; the test process keeps its own environment. If execl
        // fails, _exit ends the child at once, without running the exit handlers or flushing the
        // stream buffers it inherited from the test.
        if (pid_ == 0) {
            ::setenv("GDK_BACKEND", "wayland", 1);
            ::setenv("WAYLAND_DISPLAY", std::getenv("RECORDER_TEST_WAYLAND_DISPLAY"), 1);
            // Two calls are needed because execl stops at the first null argument: passing a null
            // size would leave a bare "--size" on the command line.
            if (size)
                ::execl(TEST_COLOUR_WINDOW, TEST_COLOUR_WINDOW, colour, shown.c_str(), "--size", size,
                        static_cast<char*>(nullptr));
            else
                ::execl(TEST_COLOUR_WINDOW, TEST_COLOUR_WINDOW, colour, shown.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits at most 200 × 50 ms = 10 s and then goes on without an error; a window that never
        // came shows up later as a wrong pixel.
        for (int i = 0; i < 200 && !std::filesystem::exists(shown); ++i) std::this_thread::sleep_for(50ms);
    }
    // waitpid blocks until the child has ended and reaps it, so the window of one test is gone
    // before the next begins.
    ~ColourWindow() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Talks to the scripted portal through files in portalDir: the tests write `answer` to choose what
// the dialog does, and read `requests.jsonl` and `closed` to see what the portal was told.
class PortalScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP leaves SetUp here, but TearDown still runs. portalDir is then empty, which is
        // why TearDown tests it before writing.
        if (!std::getenv("RECORDER_TEST_WAYLAND_DISPLAY") || !std::getenv("RECORDER_TEST_PORTAL_DIR"))
            GTEST_SKIP() << "needs the Wayland session of scripts/with-services.sh --sound pipewire --wayland";
        portalDir = std::getenv("RECORDER_TEST_PORTAL_DIR");
        // Lines left by an earlier test would be counted as this one's requests or closings.
        // Removing a file that does not exist is not an error.
        std::filesystem::remove(portalDir / "requests.jsonl");
        std::filesystem::remove(portalDir / "closed");
        answer("accept");
    }
    void TearDown() override {
        // Puts consent back, so a "cancel" or "silent" set by this test does not outlive it.
        if (!portalDir.empty()) answer("accept");
    }

    void answer(const std::string& text) { testing::writeAll(portalDir / "answer", text); }

    // The options of each SelectSources call the portal received, one JSON object a line.
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::ifstream in(portalDir / "requests.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    struct Outcome {
        std::shared_ptr<MovieRecording> movie;
        std::filesystem::path file;
    };

    // Records the screen for a second and a half; throws what the start throws.
    Outcome record(ScreenShareMemory& memory, const std::string& name,
                   std::chrono::milliseconds dialogPatience = std::chrono::minutes(1)) {
        // Every call builds a new PortalScreen, so between two recordings a choice can only
        // survive through `memory`.
        PortalScreen screen(loop, &memory, dialogPatience);
        Outcome outcome{std::make_shared<MovieRecording>(loop), dir.path() / (name + ".mp4")};
        auto recording = screen.record(outcome.file, configuration(), outcome.movie);
        recording->start();
        std::this_thread::sleep_for(1500ms);
        recording->stop();
        // The outcome can arrive after stop returns, so this polls for up to 10 s. If it never
        // comes, the movie is returned still Waiting and the callers' checks on its state fail.
        for (int i = 0; i < 200 && std::holds_alternative<MovieRecording::Waiting>(outcome.movie->state()); ++i)
            std::this_thread::sleep_for(50ms);
        // The new token reaches the memory through the loop.
        loop.runUntil([] { return false; }, 10ms);
        return outcome;
    }

    static StreamConfiguration configuration() {
        StreamConfiguration configuration;
        configuration.minimumFrameInterval = 1.0 / 24;
        return configuration;
    }

    ManualLoop loop;
    testing::TempDir dir;
    std::filesystem::path portalDir;
};

// A pixel of the file's last picture (x, y as shares of its sides), as RGB.
std::vector<int> pixelAt(const std::filesystem::path& file, const std::filesystem::path& frames, double x = 0.5,
                         double y = 0.5) {
    const int width = 64, height = 36;
    const auto picture = testing::lastPicture(file, frames, width, height);
    if (picture.empty()) return {};
    // Scaling by side minus one keeps a share of 1.0 inside the picture. For the default 0.5,
    // column is 31 (31.5 cut) and row 17, so the pixel starts at byte (17 × 64 + 31) × 3 = 3357.
    const auto column = static_cast<std::size_t>(x * (width - 1)), row = static_cast<std::size_t>(y * (height - 1));
    const unsigned char* pixel = picture.data() + (row * width + column) * 3;
    return {pixel[0], pixel[1], pixel[2]};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(PortalScreenTest, TheChosenScreenIsRecordedAndTheChoiceIsRestoredAtTheNextCallWithoutTheDialog) {
    ColourWindow window("00c000", dir.path() / "shown");
    KeptToken memory;
    auto first = record(memory, "first");
    EXPECT_TRUE(std::holds_alternative<MovieRecording::Saved>(first.movie->state()));
    // Video encoding shifts colours a little, so the green of 192 is checked with wide margins.
    // pixelAt returns nothing when decoding fails, hence the size check before indexing.
    const auto pixel = pixelAt(first.file, dir.path() / "first.rgb");
    ASSERT_EQ(pixel.size(), 3u) << "no picture decoded";
    EXPECT_LT(pixel[0], 60);
    EXPECT_GT(pixel[1], 150);
    EXPECT_LT(pixel[2], 60);
    ASSERT_TRUE(memory.token) << "the desktop's restore token is kept";
    // A copy, because the second recording overwrites the token in memory.
    const std::string firstToken = *memory.token;

    // The dialog would now refuse: the restored choice does not show it.
    answer("cancel");
    auto second = record(memory, "second");
    EXPECT_TRUE(std::holds_alternative<MovieRecording::Saved>(second.movie->state()));
    ASSERT_TRUE(memory.token);
    EXPECT_NE(*memory.token, firstToken) << "a new token after every start";

    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& options : sent) {
        EXPECT_TRUE(contains(options, "\"persist_mode\": 2")) << options;
        EXPECT_TRUE(contains(options, "\"types\": 3")) << options << " (window and monitor, as the portal offers)";
        EXPECT_TRUE(contains(options, "\"cursor_mode\": 2")) << options;
    }
    // The memory was empty at the first call, so no token may be sent; the second call must send
    // the one the first received, not the newer one stored after it.
    EXPECT_FALSE(contains(sent[0], "restore_token")) << sent[0];
    EXPECT_TRUE(contains(sent[1], "\"restore_token\": \"" + firstToken + "\"")) << sent[1];
}

TEST_F(PortalScreenTest, AWindowChosenInTheDialogIsRecordedAloneAndChosenAgainAtTheNextCall) {
    // The only window, so the focused one; the screen around it is black.
    ColourWindow window("0000c0", dir.path() / "window-shown", "320x240");
    answer("window 320x240");
    KeptToken memory;
    auto first = record(memory, "first");
    // The dialog would now refuse: the restored choice is the window again.
    answer("cancel");
    auto second = record(memory, "second");

    for (const auto* outcome : {&first, &second}) {
        EXPECT_TRUE(std::holds_alternative<MovieRecording::Saved>(outcome->movie->state()));
        // The size already tells the window from the screen; the pixels then show that its content
        // fills the picture. The points at 0.05 and 0.95 lie just inside the corners, at columns 3
        // and 59 of the 64 sampled.
        const auto video = testing::discoverVideo(outcome->file);
        ASSERT_TRUE(video) << outcome->file << " does not play";
        EXPECT_EQ(video->width, 320);
        EXPECT_EQ(video->height, 240);
        // Blue to the corners: the window's own stream, not the screen's with the window in it.
        for (auto [x, y] : {std::pair{0.5, 0.5}, std::pair{0.05, 0.05}, std::pair{0.95, 0.95}}) {
            const auto pixel = pixelAt(outcome->file, outcome->file.string() + ".rgb", x, y);
            ASSERT_EQ(pixel.size(), 3u) << "no picture decoded";
            EXPECT_TRUE(pixel[0] < 60 && pixel[1] < 60 && pixel[2] > 150)
                << "at " << x << "," << y << ": " << pixel[0] << "," << pixel[1] << "," << pixel[2];
        }
    }
}

TEST_F(PortalScreenTest, ACancelledDialogFailsTheStartWithWhatToDo) {
    answer("cancel");
    KeptToken memory;
    try {
        // The refusal must come out of record as an exception; reaching the next line means that
        // the recording started. An exception of another type is not caught here and fails the
        // test too.
        record(memory, "cancelled");
        ADD_FAILURE() << "started";
    } catch (const RecorderError& error) {
        EXPECT_EQ(error.message(),
                  "Autorise le partage d’écran pour Recorder Vantilmore quand le bureau le demande, puis relance "
                  "l’enregistrement.");
    }
    EXPECT_FALSE(memory.token);
}

TEST_F(PortalScreenTest, ADialogThatNeverAnswersFailsTheStartAndIsClosed) {
    answer("silent");
    KeptToken memory;
    try {
        // Two seconds replace the default minute, so the unanswered dialog is given up quickly.
        record(memory, "unanswered", 2s);
        ADD_FAILURE() << "started";
    } catch (const RecorderError& error) {
        EXPECT_EQ(error.message(),
                  "Le bureau n’a pas répondu à la demande de partage d’écran. Relance l’enregistrement.");
    }
    EXPECT_FALSE(memory.token);
    // The dialog's request and the session are closed, the portal told so.
    std::string closed;
    // The portal may note the closings after the exception has arrived, so its file is read again
    // for up to 5 s, until both kinds of line are there.
    for (int i = 0; i < 100; ++i) {
        if (std::filesystem::exists(portalDir / "closed")) closed = testing::readAll(portalDir / "closed");
        if (contains(closed, "request ") && contains(closed, "session ")) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(contains(closed, "request /org/freedesktop/portal/desktop/request/")) << closed;
    EXPECT_TRUE(contains(closed, "session /org/freedesktop/portal/desktop/session/")) << closed;
}

TEST_F(PortalScreenTest, WithoutTheScreenCastTheCallKeepsItsSoundAndTheVideoIsAWarning) {
    answer("absent");
    KeptToken memory;
    auto outcome = record(memory, "absent");
    // Held in a local variable because get_if returns a pointer into it.
    const auto state = outcome.movie->state();
    auto* failed = std::get_if<MovieRecording::Failed>(&state);
    ASSERT_TRUE(failed);
    // rfind from position 0 can only match at the very start, so this is a prefix test; the reason
    // in the parentheses is left open.
    EXPECT_EQ(failed->description.rfind("pas de partage d’écran sur ce bureau (", 0), 0u) << failed->description;
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace recorder
