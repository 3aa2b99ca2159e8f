/*
 * Examines video files through GStreamer so tests can check them: stream facts from the
 * discoverer, the raw format decoding gives, and the pixels of the last frame. The three functions
 * share no state, and each calls gst_init, which does nothing after the first time. A file that
 * cannot be decoded in time comes back as an empty value (nullopt, "" or an empty vector).
 */
#include "tests/support/decoded_video.h"

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <fstream>

namespace recorder::testing {

std::optional<DiscoveredVideo> discoverVideo(const std::filesystem::path& file) {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
    // Leaves error null again, as the discoverer call below needs it.
    g_clear_error(&error);
    if (!discoverer) return std::nullopt;
    gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &error);
    g_free(uri);
    g_clear_error(&error);
    std::optional<DiscoveredVideo> found;
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
        GList* videos = gst_discoverer_info_get_video_streams(info);
        // Only the first video stream is looked at; a file without one leaves found empty.
        if (videos) {
            auto* video = GST_DISCOVERER_VIDEO_INFO(videos->data);
            GstCaps* caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(video));
            const GstStructure* structure = gst_caps_get_structure(caps, 0);
            const gchar* profile = gst_structure_get_string(structure, "profile");
            // The name and profile belong to caps, so they are copied into the result before caps
            // is released. The duration is in nanoseconds: 2,500,000,000 / GST_SECOND gives 2.5.
            found = DiscoveredVideo{gst_structure_get_name(structure), profile ? profile : "",
                                    int(gst_discoverer_video_info_get_width(video)),
                                    int(gst_discoverer_video_info_get_height(video)),
                                    double(gst_discoverer_info_get_duration(info)) / GST_SECOND};
            gst_caps_unref(caps);
        }
        gst_discoverer_stream_info_list_free(videos);
    }
    if (info) g_object_unref(info);
    g_object_unref(discoverer);
    return found;
}

std::string decodedFormat(const std::filesystem::path& file) {
    gst_init(nullptr, nullptr);
    gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
    // The URI form escapes spaces, which would otherwise split the description. With
    // caps=video/x-raw and no converter, the sink sees the format as decoded.
    const std::string description = std::string("uridecodebin uri=") + uri + " caps=video/x-raw ! fakesink name=sink";
    g_free(uri);
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline) return "";
    std::string format;
    // PAUSED is enough: the sink completes that change only once a first frame reaches it, and by
    // then its caps are settled. The wait ends after 10 seconds, leaving the format empty.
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
    // An element has to be back in NULL before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return format;
}

// Decodes the whole video into frames as raw RGB pictures, one after another, then reads back the
// last one. The frames file is overwritten and left in place.
std::vector<unsigned char> lastPicture(const std::filesystem::path& file, const std::filesystem::path& frames,
                                       int width, int height) {
    gst_init(nullptr, nullptr);
    // Quoted: the store's folders have spaces in their names.
    const std::string description = "filesrc location=\"" + file.string() + "\"" +
                                    " ! decodebin ! videoconvert ! videoscale ! video/x-raw,format=RGB,width=" +
                                    std::to_string(width) + ",height=" + std::to_string(height) +
                                    " ! filesink location=\"" + frames.string() + "\"";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline) return {};
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks until the end of the stream, an error or 20 seconds, when message is null.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    // Also closes the frames file, so the size read below is final.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!ended) return {};

    // Three bytes a pixel with no row padding: GStreamer rounds RGB rows up to a multiple of 4
    // bytes, so width has to be a multiple of 4.
    const std::size_t frameBytes = std::size_t(width) * std::size_t(height) * 3;
    std::error_code error;
    const auto size = std::filesystem::file_size(frames, error);
    if (error || size < frameBytes) return {};
    std::ifstream in(frames, std::ios::binary);
    std::vector<unsigned char> picture(frameBytes);
    // The division drops an incomplete frame at the end. With 24-byte frames and 80 bytes, 80 / 24
    // * 24 - 24 = 48, so bytes 48 to 71 are read.
    in.seekg(static_cast<std::streamoff>(size / frameBytes * frameBytes - frameBytes));
    in.read(reinterpret_cast<char*>(picture.data()), static_cast<std::streamsize>(frameBytes));
    return picture;
}

}  // namespace recorder::testing
