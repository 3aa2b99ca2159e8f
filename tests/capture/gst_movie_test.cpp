// Screen recording through the real X server of scripts/with-services.sh and GStreamer.
#include "capture/gst_movie.h"

#include <gst/pbutils/pbutils.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "capture/capture_session.h"
#include "capture/pulse_microphones.h"
#include "capture/desktop_adapters.h"
#include "capture/x11_desktop.h"
#include "tests/support/calling_app.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;
using testing::complete;

// Holds the first video stream only. The codec is the caps name, the profile stays empty when the
// caps carry none, and the seconds are the length of the whole file.
struct Discovered {
    std::string codec, profile;
    int width = 0, height = 0;
    double seconds = 0;
};

// What GStreamer's own discoverer reads from the file.
std::optional<Discovered> discover(const std::filesystem::path& file) {
    GError* error = nullptr;
    // The ten seconds bound the reading of one file, so a broken movie makes the test fail rather
    // than hang.
    GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
    if (!discoverer) return std::nullopt;
    gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &error);
    g_free(uri);
    // A failed discovery may leave an error that has to be freed; the verdict itself is read from
    // the result below.
    g_clear_error(&error);
    std::optional<Discovered> found;
    // A null info, a timeout or an unreadable file all leave the result empty, and the tests
    // report that as not playable.
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
        GList* videos = gst_discoverer_info_get_video_streams(info);
        if (videos) {
            auto* video = GST_DISCOVERER_VIDEO_INFO(videos->data);
            GstCaps* caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(video));
            const GstStructure* structure = gst_caps_get_structure(caps, 0);
            const gchar* profile = gst_structure_get_string(structure, "profile");
            // Durations are in nanoseconds: 3200000000 divided by GST_SECOND gives 3.2.
            found = Discovered{gst_structure_get_name(structure), profile ? profile : "",
                               int(gst_discoverer_video_info_get_width(video)),
                               int(gst_discoverer_video_info_get_height(video)),
                               double(gst_discoverer_info_get_duration(info)) / GST_SECOND};
            // The name and the profile point into the caps, so the caps go only after the strings
            // have been copied.
            gst_caps_unref(caps);
        }
        // The list owns the stream info used above, so it is freed last. Freeing a null list does
        // nothing.
        gst_discoverer_stream_info_list_free(videos);
    }
    if (info) g_object_unref(info);
    g_object_unref(discoverer);
    return found;
}

// The pixel format of the first picture a real decoder makes of the file.
std::string decodedFormat(const std::filesystem::path& file) {
    gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    // No converter stands between the decoder and the sink, and fakesink takes whatever it is
    // given, so the sink's caps show the decoder's own pixel format.
    const std::string description = std::string("uridecodebin uri=") + uri + " caps=video/x-raw ! fakesink name=sink";
    g_free(uri);
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline) return "";
    std::string format;
    // Paused is enough: the change completes once the sink holds its first picture, and by then
    // the format is settled. A failure or ten seconds without a picture gives an empty string.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    if (gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS) {
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
            const gchar* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
            format = name ? name : "";
            gst_caps_unref(caps);
        }
        gst_object_unref(pad);
        gst_object_unref(sink);
    }
    // A pipeline has to be back in the null state before its last reference goes, also when no
    // picture ever came.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return format;
}

// Runs an operation to its end, the loop's clock following the wall clock.
template <class T>
T completeInRealTime(ManualLoop& loop, Task<T> task) {
    std::optional<T> value;
    // The lambda captures nothing on purpose: a coroutine keeps its parameters in its own frame,
    // while captures would vanish with the temporary lambda at the end of this statement.
    spawn(loop, [](Task<T> t, std::optional<T>& v) -> Task<void> { v = co_await std::move(t); }(std::move(task), value));
    // Each round lets the loop work for up to 100 ms, then moves its clock by the same step so
    // that timers inside the operation come due. 200 rounds allow about 20 s before the throw.
    for (int i = 0; i < 200 && !value; ++i) {
        loop.runUntil([&] { return value.has_value(); }, 100ms);
        if (!value) loop.advance(100ms);
    }
    if (!value) throw std::runtime_error("the operation never ended");
    return std::move(*value);
}

// Tests are skipped, not failed, when no display can be listed. Those that also need sound check
// for the sound server themselves.
class ScreenRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is tested first, so no X connection is tried without it.
        if (!std::getenv("DISPLAY") || X11Desktop().displays().empty())
            GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
        gst_init(nullptr, nullptr);
    }
    ManualLoop loop;
    testing::TempDir dir;
};

// Records the application for three seconds with no microphone named, then judges the finished
// file from outside: its mode, codec, pixel format, size and length.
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

    // Four clock readings bracket the movie's length. It must last at least from the end of start
    // to the call of stop, and at most from the call of start to the end of stop, with half a
    // second of slack either way.
    const auto began = std::chrono::steady_clock::now();
    complete(loop, session.start(app.pid(), "", file));
    const auto running = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const auto stopping = std::chrono::steady_clock::now();
    auto result = completeInRealTime(loop, session.stop());
    const auto ended = std::chrono::steady_clock::now();

    // The needle leaves out the first letter so that it matches both Vidéo and vidéo. Warnings
    // about the sound tracks are allowed here.
    for (const auto& warning : result.warnings) EXPECT_EQ(warning.find("idéo"), std::string::npos) << warning;
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto movie = discover(file);
    ASSERT_TRUE(movie) << "not a playable video";
    const auto display = X11Desktop().displays().front();
    // A display wider than 1920 is scaled down and a narrower one keeps its width. The height
    // follows the proportions and is rounded down to an even number: 3440x1440 gives 1920 * 1440 /
    // 3440 = 803, then 802.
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

// On Linux /dev/full opens like any file and refuses each write for lack of space, so the error
// arrives during the recording and has to travel through the shared outcome to finish().
TEST_F(ScreenRecording, ADiskThatFillsUpBecomesAVideoWarning) {
    auto outcome = std::make_shared<MovieRecording>(loop);
    GstMovie movie("/dev/full", {0, 0, 320, 240, 320, 240, 24}, outcome);
    movie.start();
    std::this_thread::sleep_for(1s);
    movie.stop();
    auto warning = completeInRealTime(loop, outcome->finish());
    ASSERT_TRUE(warning);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The next check wants a reason after the prefix.
    EXPECT_EQ(warning->rfind("Vidéo interrompue · ", 0), 0u) << *warning;
    EXPECT_GT(warning->size(), std::string("Vidéo interrompue · ").size());
}

// The window list is scripted but the stream is real, so the failure comes from creating the movie
// in a directory that does not exist.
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
    // The desktop only borrows the real source. Both are declared before the session and so
    // outlive it.
    desktop.platform = &source;
    CaptureSession session(loop, desktop, call, store, {}, {});
    try {
        complete(loop, session.start(42, "", dir / "absent" / "visio.mp4"));
        // Without this a start that succeeds would pass unnoticed, since the check of the error
        // sits in the handler.
        ADD_FAILURE() << "started";
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), std::strerror(ENOENT));
    }
    // The missing parent directory must not be created on the way.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
    EXPECT_EQ(complete(loop, session.stop()).warnings.size(), 2u);  // both tracks: nothing received
}

// The X server's one screen split into two monitors side by side, as xrandr --setmonitor does it.
// The monitors last as long as a client stays connected: the fixture's own desktop connection.
class TwoMonitors : public ScreenRecording {
protected:
    void SetUp() override {
        ScreenRecording::SetUp();
        // A skip in the base class returns only from the base's SetUp, so it has to be looked at
        // again here.
        if (IsSkipped()) return;
        if (!std::getenv("PULSE_SERVER") || PulseMicrophones().microphones().empty())
            GTEST_SKIP() << "needs the PulseAudio server of scripts/with-services.sh";
        const auto screen = desktop.displays();
        // A monitor left over from an earlier run would make the halves below wrong.
        ASSERT_EQ(screen.size(), 1u);
        half = static_cast<int>(screen[0].width / 2);
        height = static_cast<int>(screen[0].height);
        // The form is width/mm x height/mm + x + y. A 1280x800 screen gives 640/254x800/286+0+0 on
        // the left and 640/254x800/286+640+0 on the right.
        auto geometry = [&](int x) {
            return std::to_string(half) + "/254x" + std::to_string(height) + "/286+" + std::to_string(x) + "+0";
        };
        // The left monitor takes over the screen's output, which removes the automatic monitor of
        // the whole screen from the list; the right one has no output of its own.
        ASSERT_EQ(std::system(("xrandr --setmonitor left " + geometry(0) + " screen >/dev/null").c_str()), 0);
        ASSERT_EQ(std::system(("xrandr --setmonitor right " + geometry(half) + " none >/dev/null").c_str()), 0);
    }
    // GoogleTest calls this even after a skipped or failed SetUp, when there may be no monitors to
    // delete, so errors are silenced.
    void TearDown() override {
        std::system("xrandr --delmonitor right >/dev/null 2>&1; xrandr --delmonitor left >/dev/null 2>&1");
    }
    X11Desktop desktop;
    int half = 0, height = 0;
};

TEST_F(TwoMonitors, TheDesktopListsEachMonitorWithItsFrame) {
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

    auto movie = discover(file);
    ASSERT_TRUE(movie) << "not a playable video";
    // Both halves have the same size, so this only rules out a film of the whole screen. The green
    // pixel further down tells which half was filmed.
    EXPECT_EQ(movie->width, std::min(half, 1920));
    EXPECT_EQ(movie->height, std::min(half, 1920) * height / half / 2 * 2);

    // The last picture, made small: the window's middle is green there.
    const auto frames = dir.path() / "frames.rgb";
    // Writes the decoded pictures one after another as raw RGB, at a tenth of the monitor's size
    // whatever the movie's own scale.
    const std::string description = "filesrc location=" + file.string() +
                                    " ! decodebin ! videoconvert ! videoscale ! video/x-raw,format=RGB,width=" +
                                    std::to_string(half / 10) + ",height=" + std::to_string(height / 10) +
                                    " ! filesink location=" + frames.string();
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    ASSERT_TRUE(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // The end of the stream is announced once the file sink has taken everything; null means that
    // 20 s went by without it.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS);
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);

    const std::size_t rowBytes = static_cast<std::size_t>(half / 10) * 3, frameBytes = rowBytes * (height / 10);
    const auto size = std::filesystem::file_size(frames);
    // At least one whole picture is needed, or the unsigned subtraction in the seek would wrap
    // around.
    ASSERT_GE(size, frameBytes);
    std::ifstream in(frames, std::ios::binary);
    std::vector<unsigned char> picture(frameBytes);
    // Rounds down to whole pictures and steps back by one. With 64x80 pictures of 15360 bytes, a
    // file of 460800 bytes is read from 445440.
    in.seekg(static_cast<std::streamoff>(size / frameBytes * frameBytes - frameBytes));
    in.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(frameBytes));
    // Turns the window's middle from screen to monitor coordinates, then to the small picture:
    // (half - 40 + 320 - half) / 10 = 28 and (200 + 240) / 10 = 44.
    const std::size_t column = static_cast<std::size_t>(x + 320 - half) / 10, row = static_cast<std::size_t>(y + 240) / 10;
    const unsigned char* pixel = picture.data() + row * rowBytes + column * 3;
    // The window's colour is 0, 192, 0; the wide bounds leave room for what colour conversion and
    // encoding change.
    EXPECT_LT(pixel[0], 60);
    EXPECT_GT(pixel[1], 150);
    EXPECT_LT(pixel[2], 60);
}

}  // namespace
}  // namespace recorder
