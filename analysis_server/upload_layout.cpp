/*
 * Checks the two client-supplied parts of a transcription request: the body holding both tracks
 * and the query's time offsets. The body is only measured, not copied, and its audio is not
 * examined; the result is positions into it. Malformed input throws a 400 error with a French
 * message.
 */
#include "analysis_server/upload_layout.h"

#include <charconv>

#include "analysis_server/answer_error.h"

namespace recorder {
namespace {

// A recording lasts at most two hours; an offset past that is not ours.
constexpr std::int64_t largestOffsetMs = 7'200'000;

}  // namespace

UploadLayout uploadLayout(std::span<const unsigned char> body) {
    if (body.empty()) throw AnswerError(400, "L’envoi est vide : aucune piste audio reçue.");
    if (body.size() < 4) throw AnswerError(400, "L’envoi est tronqué : il manque la longueur de la piste du closer.");
    // Each byte is widened before its shift, since shifting a plain int by 24 could reach its sign
    // bit.
    const std::uint64_t closerSize = std::uint64_t(body[0]) << 24 | std::uint64_t(body[1]) << 16 |
                                     std::uint64_t(body[2]) << 8 | std::uint64_t(body[3]);
    // The size check above keeps this subtraction from wrapping.
    if (closerSize > body.size() - 4)
        throw AnswerError(400, "L’envoi est tronqué : la piste du closer dépasse la fin des données.");
    UploadLayout layout;
    // A zero length means the closer has no track, and its span stays unset.
    if (closerSize > 0) layout.closer = UploadLayout::Span{4, closerSize};
    // The client has no length of its own: in a 1004-byte body with a closer size of 600, its
    // track is the 400 bytes from offset 604.
    const std::uint64_t clientSize = body.size() - 4 - closerSize;
    if (clientSize > 0) layout.client = UploadLayout::Span{4 + closerSize, clientSize};
    if (!layout.closer && !layout.client) throw AnswerError(400, "Aucune piste audio dans l’envoi.");
    return layout;
}

std::map<Side, std::int64_t> transcriptionOffsets(const std::optional<std::string>& closer,
                                                  const std::optional<std::string>& client,
                                                  const std::optional<std::string>& format) {
    if (format && *format != "wav") throw AnswerError(400, "Format audio non pris en charge : seul « wav » est accepté.");
    std::map<Side, std::int64_t> offsets;
    for (auto [side, value] : {std::pair{Side::closer, &closer}, std::pair{Side::client, &client}}) {
        std::int64_t ms = 0;
        // A missing offset counts as 0, so the result has an entry for both sides.
        if (*value) {
            const std::string& text = **value;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
            // The whole text must be a number: "12ms" stops early and is refused, as are a leading
            // space or plus sign. Both 0 and the largest offset are accepted.
            if (text.empty() || error != std::errc() || end != text.data() + text.size() || ms < 0 || ms > largestOffsetMs)
                throw AnswerError(400, "Décalage de piste illisible dans la requête : « " + text + " ».");
        }
        offsets[side] = ms;
    }
    return offsets;
}

}  // namespace recorder
