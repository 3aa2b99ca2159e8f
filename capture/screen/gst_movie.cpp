#include "capture/screen/gst_movie.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "model/errors.h"

namespace recorder {
namespace {

// Long enough for a live source to reach PLAYING on a loaded machine.
constexpr GstClockTime startTimeout = 5 * GST_SECOND;
// The muxer keeps room at the front of the file for the index of a whole recording (two hours at
// most) and rewrites it there this often: a file cut by a crash plays up to its last rewrite.
constexpr guint64 longestMovie = (2 * 3600 + 300) * GST_SECOND;
constexpr guint64 indexUpdatePeriod = 1 * GST_SECOND;
constexpr int keepaliveMs = 250;

void initialiseGStreamer() {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            failure = error ? error->message : "GStreamer indisponible";
            g_clear_error(&error);
        }
    });
    if (!failure.empty()) throw PlatformError(failure);
}

// The file exists, private, before the sink opens it: the sink keeps an existing file's mode.
void createPrivateFile(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw PlatformError(std::strerror(errno));
    struct stat info{};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd, 0600);
    ::close(fd);
}

GstElement* make(GstElement* bin, const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element) throw PlatformError(std::string("Élément GStreamer manquant : ") + factory);
    gst_bin_add(GST_BIN(bin), element);
    return element;
}

}  // namespace

struct GstMovie::Pipeline {
    GstElement* bin = nullptr;
    GstElement* file = nullptr;
    std::shared_ptr<MovieRecording> outcome;
    std::atomic<bool> fileFailed = false;
    std::atomic<bool> failed = false;

    ~Pipeline() {
        if (!bin) return;
        gst_element_set_state(bin, GST_STATE_NULL);
        GstBus* bus = gst_element_get_bus(bin);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(bin);
    }

    // On whatever thread posts the message; the outcome takes its own lock.
    static GstBusSyncReply onMessage(GstBus*, GstMessage* message, gpointer data) {
        auto* self = static_cast<Pipeline*>(data);
        switch (GST_MESSAGE_TYPE(message)) {
            // A sink that failed a write still posts the end of stream: the file stays failed.
            case GST_MESSAGE_EOS:
                if (!self->failed) self->outcome->didFinishRecording();
                break;
            case GST_MESSAGE_ERROR: {
                self->failed = true;
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                if (GST_MESSAGE_SRC(message) == GST_OBJECT(self->file)) self->fileFailed = true;
                self->outcome->didFail(error && error->message ? error->message : "erreur GStreamer");
                g_clear_error(&error);
                break;
            }
            default: break;
        }
        return GST_BUS_DROP;
    }
};

namespace {

// A window's stream may come in frames larger than the window (mutter sends frames of the largest size
// the window may take, the window at the top left), the region to keep named by each frame's crop
// metadata where the source passes it on, else known from the size the portal gave for the window.
struct KeptRegion {
    GstElement* crop;
    std::int32_t width, height;  // the window's size at the start; 0 for a screen
};

GstPadProbeReturn keepWindowRegion(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    const auto& kept = *static_cast<const KeptRegion*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo frame;
    const bool known = caps && gst_video_info_from_caps(&frame, caps);
    if (caps) gst_caps_unref(caps);
    if (!known) return GST_PAD_PROBE_OK;
    const gint frameWidth = GST_VIDEO_INFO_WIDTH(&frame), frameHeight = GST_VIDEO_INFO_HEIGHT(&frame);
    gint left = 0, top = 0, width = frameWidth, height = frameHeight;
    if (const GstVideoCropMeta* region = gst_buffer_get_video_crop_meta(GST_PAD_PROBE_INFO_BUFFER(info));
        region && region->width > 0 && region->height > 0) {
        left = gint(region->x), top = gint(region->y), width = gint(region->width), height = gint(region->height);
    } else if (kept.width > 0 && kept.height > 0) {
        width = std::min(frameWidth, kept.width), height = std::min(frameHeight, kept.height);
    }
    const gint right = std::max(0, frameWidth - left - width), bottom = std::max(0, frameHeight - top - height);
    gint was[4] = {};
    g_object_get(kept.crop, "left", &was[0], "top", &was[1], "right", &was[2], "bottom", &was[3], nullptr);
    if (was[0] != left || was[1] != top || was[2] != right || was[3] != bottom)
        g_object_set(kept.crop, "left", left, "top", top, "right", right, "bottom", bottom, nullptr);
    return GST_PAD_PROBE_OK;
}

}  // namespace

GstMovie::GstMovie(const std::filesystem::path& file, const Picture& picture, std::shared_ptr<MovieRecording> outcome,
                   std::optional<PipeWireStream> stream)
    : pipeline_(std::make_unique<Pipeline>()) {
    initialiseGStreamer();
    pipeline_->outcome = std::move(outcome);
    createPrivateFile(file);

    GstElement* bin = pipeline_->bin = gst_pipeline_new("visio");
    gst_object_ref_sink(bin);
    GstElement* source = make(bin, stream ? "pipewiresrc" : "ximagesrc");
    GstElement* crop = make(bin, "videocrop");
    GstElement* convert = make(bin, "videoconvert");
    GstElement* scale = make(bin, "videoscale");
    GstElement* rate = make(bin, "videorate");
    GstElement* size = make(bin, "capsfilter");
    GstElement* encoder = make(bin, "x264enc");
    GstElement* profile = make(bin, "capsfilter");
    GstElement* muxer = make(bin, "mp4mux");
    GstElement* sink = pipeline_->file = make(bin, "filesink");

    if (stream) {
        // The cast sends a frame only when the screen changes: the last one is sent again meanwhile.
        const std::string path = std::to_string(stream->node);
        g_object_set(source, "fd", stream->fd, "path", path.c_str(), "keepalive-time", keepaliveMs, "do-timestamp",
                     TRUE, nullptr);
        GstPad* frames = gst_element_get_static_pad(source, "src");
        gst_pad_add_probe(frames, GST_PAD_PROBE_TYPE_BUFFER, keepWindowRegion,
                          new KeptRegion{crop, stream->windowWidth, stream->windowHeight},
                          [](gpointer data) { delete static_cast<KeptRegion*>(data); });
        gst_object_unref(frames);
    } else {
        g_object_set(source, "startx", guint(picture.x), "starty", guint(picture.y), "endx",
                     guint(picture.x + picture.width - 1), "endy", guint(picture.y + picture.height - 1),
                     "use-damage", FALSE, "show-pointer", FALSE, nullptr);
    }
    // 4:2:0 and the High profile: what browsers, players and hardware decoders all play.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                                        picture.outputWidth, "height", G_TYPE_INT,
                                        picture.outputHeight, "framerate", GST_TYPE_FRACTION, picture.framesPerSecond,
                                        1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(size, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstCaps* high = gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, "high", nullptr);
    g_object_set(profile, "caps", high, nullptr);
    gst_caps_unref(high);
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "veryfast");
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    g_object_set(muxer, "reserved-max-duration", longestMovie, "reserved-moov-update-period", indexUpdatePeriod,
                 nullptr);
    g_object_set(sink, "location", file.c_str(), nullptr);

    if (!gst_element_link_many(source, crop, convert, scale, rate, size, encoder, profile, muxer, sink, nullptr))
        throw PlatformError("Chaîne vidéo GStreamer impossible à relier");

    GstBus* bus = gst_element_get_bus(bin);
    gst_bus_set_sync_handler(bus, &Pipeline::onMessage, pipeline_.get(), nullptr);
    gst_object_unref(bus);
}

GstMovie::~GstMovie() = default;

void GstMovie::start() {
    GstElement* bin = pipeline_->bin;
    bool started = gst_element_set_state(bin, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
                   gst_element_get_state(bin, nullptr, nullptr, startTimeout) != GST_STATE_CHANGE_FAILURE;
    if (started) return;
    gst_element_set_state(bin, GST_STATE_NULL);
    // The index's room is written at once: a full disk shows here, and is the video's
    // failure, told with the call's warnings, not a reason to lose the sound.
    if (pipeline_->fileFailed) return;
    auto state = pipeline_->outcome->state();
    auto* failed = std::get_if<MovieRecording::Failed>(&state);
    throw PlatformError(failed ? failed->description : "La chaîne vidéo GStreamer refuse de démarrer");
}

void GstMovie::stop() { gst_element_send_event(pipeline_->bin, gst_event_new_eos()); }

}  // namespace recorder

namespace recorder {

std::unique_ptr<ScreenRecording> XImageScreen::record(const std::filesystem::path& file,
                                                      const StreamConfiguration& configuration,
                                                      std::shared_ptr<MovieRecording> outcome) {
    const auto& display = configuration.display;
    GstMovie::Picture picture;
    picture.x = static_cast<std::int32_t>(display.frame.x);
    picture.y = static_cast<std::int32_t>(display.frame.y);
    picture.width = display.width;
    picture.height = display.height;
    picture.outputWidth = configuration.width;
    picture.outputHeight = configuration.height;
    picture.framesPerSecond = static_cast<std::int32_t>(std::lround(1 / configuration.minimumFrameInterval));
    return std::make_unique<GstMovie>(file, picture, std::move(outcome));
}

}  // namespace recorder
