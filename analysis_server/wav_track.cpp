/*
 * Reads and writes the one audio format used here, 16-bit mono PCM at trackRate. Reading validates
 * the header and returns a view into the caller's bytes, while writing builds a string from a
 * header and little-endian samples. Sample bytes are copied in bulk where the host's order matches
 * the file's, and one by one elsewhere. The numbers checked in readWavTrack are those wavHeader
 * writes, so the two must change together.
 */
#include "analysis_server/wav_track.h"

#include <bit>
#include <cstring>

#include "analysis_server/answer_error.h"

namespace recorder {
namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

// Existing samples are kept. The bulk branch copies bytes rather than casting the pointer, because
// the track may start at an odd address.
void PcmTrack::copy(std::size_t start, std::size_t end, std::vector<std::int16_t>& samples) const {
    const std::size_t at = samples.size();
    samples.resize(at + (end - start));
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(samples.data() + at, data_ + 2 * start, 2 * (end - start));
    } else {
        for (std::size_t i = start; i < end; ++i) samples[at + i - start] = (*this)[i];
    }
}

void PcmTrack::appendBytes(std::size_t start, std::size_t end, std::string& out) const {
    // The track's bytes are already little-endian 16-bit samples.
    out.append(reinterpret_cast<const char*>(data_ + 2 * start), 2 * (end - start));
}

// The returned track points into file, so those bytes must outlive it. sideName only serves the
// error messages.
PcmTrack readWavTrack(std::span<const unsigned char> file, const std::string& sideName) {
    auto refuse = [&](const std::string& why) {
        return AnswerError(400, "La piste " + sideName + " n’est pas un fichier WAV lisible · " + why);
    };
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        throw refuse("son en-tête RIFF/WAVE manque.");
    // The RIFF size leaves out the first 8 bytes: a 32044-byte file announces 32036.
    if (le32(file.data() + 4) != file.size() - 8) throw refuse("la taille de son en-tête ne correspond pas au fichier.");
    bool formatSeen = false;
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        const unsigned char* chunk = file.data() + at;
        // Held in 64 bits so that adding it to a position does not wrap in the bounds checks.
        std::uint64_t size = le32(chunk + 4);
        std::size_t body = at + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // A longer format block is accepted; only its first 16 bytes are read.
            if (size < 16 || body + size > file.size()) throw refuse("son bloc de format est tronqué.");
            const unsigned char* f = file.data() + body;
            // In order: PCM, one channel, sample rate, bytes per second, bytes per frame and bits
            // per sample.
            if (le16(f) != 1 || le16(f + 2) != 1 || le32(f + 4) != trackRate || le32(f + 8) != 2 * trackRate ||
                le16(f + 12) != 2 || le16(f + 14) != 16)
                throw refuse("il faut du PCM 16 bits, mono, à 16 000 Hz.");
            formatSeen = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!formatSeen) throw refuse("son format n’est pas donné avant les données.");
            // The data must run exactly to the end of the file, so a block after it is refused, as
            // is half a sample.
            if (body + size != file.size() || size % 2 != 0)
                throw refuse("la taille des données annoncée ne correspond pas au fichier.");
            return PcmTrack(file.data() + body, size / 2);
        }
        // Other blocks are skipped, with the padding byte that follows an odd size: a 5-byte block
        // whose body starts at 44 puts the next one at 50.
        at = body + size + (size & 1);
    }
    throw refuse("il n’a pas de bloc de données.");
}

std::string wavHeader(std::size_t frames) {
    std::string out;
    // The size fields are 32 bits wide, so 36 + 2 * frames must fit in them. One second is 32000
    // bytes of data.
    const auto dataSize = static_cast<std::uint32_t>(frames * 2);
    out += "RIFF";
    // Counts the 36 header bytes that follow this field, plus the data.
    put32(out, 36 + dataSize);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, trackRate);
    put32(out, 2 * trackRate);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, dataSize);
    return out;
}

std::string wavFile(const std::vector<std::int16_t>& samples) {
    std::string out = wavHeader(samples.size());
    const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    const std::size_t header = out.size();
    // Sized in full first, so that both branches write in place after the header.
    out.resize(header + dataSize);
    if constexpr (std::endian::native == std::endian::little) {
        // An empty vector's data() may be null, which memcpy may not be given.
        if (dataSize > 0) std::memcpy(out.data() + header, samples.data(), dataSize);
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Made unsigned so that the shift and mask work on the sample's bit pattern, low byte
            // first.
            const auto v = static_cast<std::uint16_t>(samples[i]);
            out[header + 2 * i] = static_cast<char>(v & 0xff);
            out[header + 2 * i + 1] = static_cast<char>(v >> 8);
        }
    }
    return out;
}

}  // namespace recorder
