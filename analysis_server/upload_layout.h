#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "model/records.h"

namespace recorder {

inline constexpr std::uint64_t largestUpload = 536'870'912;

// Where each side's WAV file lies in an upload body: the closer's length in 4
// big-endian bytes, the closer's file, then the client's file to the end.
struct UploadLayout {
    struct Span {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    std::optional<Span> closer;
    std::optional<Span> client;

    std::optional<Span> of(Side side) const { return side == Side::closer ? closer : client; }
};

// Throws AnswerError 400 for a body too short, a length past its end, or no track at all.
UploadLayout uploadLayout(std::span<const unsigned char> body);

// The query's offsets in milliseconds: closer=…&client=…&format=wav. Throws AnswerError 400.
std::map<Side, std::int64_t> transcriptionOffsets(const std::optional<std::string>& closer,
                                                  const std::optional<std::string>& client,
                                                  const std::optional<std::string>& format);

}  // namespace recorder
