// Screen recording through the real X server of scripts/with-services.sh and GStreamer.
#include "capture/screen/gst_movie.h"

#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "capture/applications/x11_desktop.h"
#include "capture/capture_session.h"
#include "capture/desktop_adapters.h"
#include "capture/sound/pulse_microphones.h"
#include "tests/support/calling_app.h"
#include "tests/support/decoded_video.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using testing::complete;

using testing::decodedFormat;
using testing::discoverVideo;

// Runs an operation to its end, the loop's clock following the wall clock.
template <class T>
T completeInRealTime(ManualLoop& loop, Task<T> task) {
    std::optional<T> value;
    // The task and the reference are passed as parameters because the coroutine's frame keeps
    // those; captures would be gone with the temporary lambda.
    spawn(loop, [](Task<T> t, std::optional<T>& v) -> Task<void> { v = co_await std::move(t); }(std::move(task), value));
    // Alternates between running the loop and moving its clock by 100 ms, so that waits inside the
    // operation can expire. It gives up after 200 rounds, about 20 s.
    for (int i = 0; i < 200 && !value; ++i) {
        loop.runUntil([&] { return value.has_value(); }, 100ms);
        if (!value) loop.advance(100ms);
    }
    if (!value) throw std::runtime_error("the operation never ended");
    return std::move(*value);
}

// Gives each test its own loop and directory, and skips it where no X display can be listed.
class ScreenRecording : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || X11Desktop().displays().empty())
            GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
        // Repeated calls do nothing once GStreamer is initialised, so each test may make its own.
        gst_init(nullptr, nullptr);
    }
    ManualLoop loop;
    testing::TempDir dir;
};

// Films the application for three seconds and reads the result back as a player would, with checks
// of the file's mode and of the movie's length against the wall clock.
TEST_F(ScreenRecording, TheCallsWindowIsRecordedIntoAPrivatePlayableH264File) {
    if (!std::getenv("PULSE_SERVER") || PulseMicrophones().microphones().empty())
        GTEST_SKIP() << "needs the PulseAudio server of scripts/with-services.sh";
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 1000);
    ASSERT_TRUE(app.shown());
    CallStore store(dir.path());
    Call call = Call::create("WhatsApp Test");
    store.save(call);
    DesktopAdapters adapters{SessionKind::x11, loop};
    CaptureSource& source = adapters.capture();
    CaptureSession session(loop, source, call, store, {}, {});
    const auto file = store.directory(call.id) / "visio.mp4";

    // The movie's length has to lie between two spans: from start's return to stop's call, and
    // from start's call to stop's end. The half second of tolerance is applied to both.
    const auto began = std::chrono::steady_clock::now();
    complete(loop, session.start(app.pid(), "", file));
    const auto running = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const auto stopping = std::chrono::steady_clock::now();
    auto result = completeInRealTime(loop, session.stop());
    const auto ended = std::chrono::steady_clock::now();

    // Only warnings about the video are refused, with or without a capital letter; the sound
    // tracks may have theirs.
    for (const auto& warning : result.warnings) EXPECT_EQ(warning.find("idéo"), std::string::npos) << warning;
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Others on the machine must not be able to read the call, so group and world bits have to be
    // zero.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto movie = discoverVideo(file);
    ASSERT_TRUE(movie) << "not a playable video";
    const auto display = X11Desktop().displays().front();
    // The expected size is the display's, at most 1920 wide, with an even height: 2560x1080 gives
    // 1920 * 1080 / 2560 = 810, which is already even.
    const int width = std::min<int>(int(display.width), 1920);
    EXPECT_EQ(movie->codec, "video/x-h264");
    EXPECT_EQ(movie->profile, "high") << "what browsers and hardware decoders play";
    EXPECT_EQ(decodedFormat(file), "I420") << "4:2:0";
    EXPECT_EQ(movie->width, width);
    EXPECT_EQ(movie->height, int(std::int64_t{width} * display.height / display.width / 2 * 2));
    const double shortest = std::chrono::duration<double>(stopping - running).count();
    const double longest = std::chrono::duration<double>(ended - began).count();
    EXPECT_GE(movie->seconds, shortest - 0.5);
    EXPECT_LE(movie->seconds, longest + 0.5);
}

TEST_F(ScreenRecording, ADiskThatFillsUpBecomesAVideoWarning) {
    auto outcome = std::make_shared<MovieRecording>(loop);
    // Opening /dev/full works on Linux and writing to it reports a full disk, so the failure
    // happens after the file has been opened.
    GstMovie movie("/dev/full", {0, 0, 320, 240, 320, 240, 24}, outcome);
    movie.start();
    std::this_thread::sleep_for(1s);
    movie.stop();
    auto warning = completeInRealTime(loop, outcome->finish());
    ASSERT_TRUE(warning);
    // A match is possible only at position 0. The line after it makes sure that the prefix is
    // followed by a cause.
    EXPECT_EQ(warning->rfind("Vidéo interrompue · ", 0), 0u) << *warning;
    EXPECT_GT(warning->size(), std::string("Vidéo interrompue · ").size());
}

// Combines scripted content with the platform's own streams, so the session gets as far as opening
// the file and fails there.
TEST_F(ScreenRecording, AFileThatCannotBeMadeKeepsTheSessionFromStarting) {
    testing::ScriptedSource scripted;
    CallStore store(dir.path());
    Call call = Call::create("WhatsApp");
    store.save(call);
    DesktopAdapters adapters{SessionKind::x11, loop};
    CaptureSource& source = adapters.capture();
    // A real stream, on the scripted desktop of one window and one display.
    struct Desktop : CaptureSource {
        ShareableContent content;
        CaptureSource* platform = nullptr;
        Task<ShareableContent> shareableContent() override { co_return content; }
        std::unique_ptr<CaptureStream> openStream(const StreamConfiguration& c, StreamHandlers h) override {
            return platform->openStream(c, std::move(h));
        }
    } desktop;
    desktop.content = scripted.content;
    desktop.platform = &source;
    CaptureSession session(loop, desktop, call, store, {}, {});
    try {
        complete(loop, session.start(42, "", dir / "absent" / "visio.mp4"));
        // Reached only if start did not throw, which must count as a failure.
        ADD_FAILURE() << "started";
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), std::strerror(ENOENT));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    // Stopping has to work after a failed start too, and still return its result.
    EXPECT_EQ(complete(loop, session.stop()).warnings.size(), 2u);  // both tracks: nothing received
}

// The X server's one screen split into two monitors side by side, as xrandr --setmonitor does it.
// The monitors last as long as a client stays connected: the fixture's own desktop connection.
class TwoMonitors : public ScreenRecording {
protected:
    void SetUp() override {
        ScreenRecording::SetUp();
        // The base's skip ends only the base's function, and the xrandr calls below need the
        // server it found missing.
        if (IsSkipped()) return;
        if (!std::getenv("PULSE_SERVER") || PulseMicrophones().microphones().empty())
            GTEST_SKIP() << "needs the PulseAudio server of scripts/with-services.sh";
        const auto screen = desktop.displays();
        // The halves are computed from the whole screen, so no other monitor may be defined yet.
        ASSERT_EQ(screen.size(), 1u);
        half = static_cast<int>(screen[0].width / 2);
        height = static_cast<int>(screen[0].height);
        // Sizes in pixels are followed by millimetres after each slash, then by the position. Only
        // the horizontal position differs between the two.
        auto geometry = [&](int x) {
            return std::to_string(half) + "/254x" + std::to_string(height) + "/286+" + std::to_string(x) + "+0";
        };
        // Naming the output screen here replaces the automatic monitor that covers everything;
        // otherwise the desktop would list it as well.
        ASSERT_EQ(std::system(("xrandr --setmonitor left " + geometry(0) + " screen >/dev/null").c_str()), 0);
        ASSERT_EQ(std::system(("xrandr --setmonitor right " + geometry(half) + " none >/dev/null").c_str()), 0);
    }
    // Also runs after a skip or a failed SetUp, hence the discarded output and the ignored status.
    void TearDown() override {
        std::system("xrandr --delmonitor right >/dev/null 2>&1; xrandr --delmonitor left >/dev/null 2>&1");
    }
    X11Desktop desktop;
    int half = 0, height = 0;
};

TEST_F(TwoMonitors, TheDesktopListsEachMonitorWithItsFrame) {
    // On a 1280x800 screen the expected frames are 640x800 at 0 and 640x800 at 640, in that order.
    const std::uint32_t w = static_cast<std::uint32_t>(half), h = static_cast<std::uint32_t>(height);
    EXPECT_EQ(X11Desktop().displays(), (std::vector<X11Desktop::Display>{{0, 0, w, h}, {half, 0, w, h}}));
}

TEST_F(TwoMonitors, TheVideoFilmsTheMonitorThatShowsMostOfTheWindowAtItsSize) {
    // A green window on the right monitor, a little of it over the left one.
    const int x = half - 40, y = 200;
    testing::CallingApp app(TEST_CALLING_APP, "whatsapp-test", 0, {},
                            {"--x", std::to_string(x), "--y", std::to_string(y), "--colour", "00c000"});
    ASSERT_TRUE(app.shown());
    CallStore store(dir.path());
    Call call = Call::create("WhatsApp Test");
    store.save(call);
    DesktopAdapters adapters{SessionKind::x11, loop};
    CaptureSource& source = adapters.capture();
    CaptureSession session(loop, source, call, store, {}, {});
    const auto file = store.directory(call.id) / "visio.mp4";
    complete(loop, session.start(app.pid(), "", file));
    std::this_thread::sleep_for(2s);
    completeInRealTime(loop, session.stop());

    auto movie = discoverVideo(file);
    ASSERT_TRUE(movie) << "not a playable video";
    // A width of half the screen shows that one monitor was filmed, but not which: the two are
    // equal in size.
    EXPECT_EQ(movie->width, std::min(half, 1920));
    EXPECT_EQ(movie->height, std::min(half, 1920) * height / half / 2 * 2);

    // The last picture, made small: the window's middle is green there.
    const std::size_t rowBytes = static_cast<std::size_t>(half / 10) * 3;
    // The picture is scaled to a tenth of the monitor, not of the movie, so the position below
    // holds even when the movie was reduced to 1920.
    const auto picture = testing::lastPicture(file, dir.path() / "frames.rgb", half / 10, height / 10);
    ASSERT_FALSE(picture.empty()) << "no picture decoded";
    // Subtracting half moves the point from the screen to the right monitor. It comes to column
    // 280 / 10 = 28 and row 440 / 10 = 44 on any screen width.
    const std::size_t column = static_cast<std::size_t>(x + 320 - half) / 10, row = static_cast<std::size_t>(y + 240) / 10;
    // Three bytes per pixel, red first. On the left monitor the window covers just the last 40
    // screen columns.
    const unsigned char* pixel = picture.data() + row * rowBytes + column * 3;
    // Green was drawn as 192 with no red or blue; the limits allow for the losses of a 4:2:0
    // encoded film.
    EXPECT_LT(pixel[0], 60);
    EXPECT_GT(pixel[1], 150);
    EXPECT_LT(pixel[2], 60);
}

}  // namespace
}  // namespace recorder
