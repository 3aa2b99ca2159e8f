#pragma once

// What GStreamer's own discoverer and decoders read from a recorded video file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace recorder::testing {

struct DiscoveredVideo {
    std::string codec, profile;
    int width = 0, height = 0;
    double seconds = 0;
};

// The first video stream as the discoverer reads it; nothing when the file does not play.
std::optional<DiscoveredVideo> discoverVideo(const std::filesystem::path& file);

// The pixel format of the first picture a real decoder makes of the file.
std::string decodedFormat(const std::filesystem::path& file);

// The file's last picture, scaled to width × height, as RGB bytes row after row; empty when
// nothing decodes. frames: a scratch file for every decoded picture. width: a multiple of 4, as
// GStreamer pads each RGB row to 4 bytes.
std::vector<unsigned char> lastPicture(const std::filesystem::path& file, const std::filesystem::path& frames,
                                       int width, int height);

}  // namespace recorder::testing
