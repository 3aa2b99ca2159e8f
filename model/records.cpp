/*
 * Maps sides and phases to the words used in the JSON records and back, and starts new calls. An
 * unknown word gives nullopt, leaving the refusal to the caller.
 */
#include "model/records.h"

namespace recorder {

std::string_view text(Side side) { return side == Side::closer ? "closer" : "client"; }

std::optional<Side> sideFromText(std::string_view text) {
    if (text == "closer") return Side::closer;
    if (text == "client") return Side::client;
    return std::nullopt;
}

namespace {
// One table serves both directions, so a new phase needs a single entry here. Without it, text()
// would give an empty name and phaseFromText() would never return that phase.
constexpr std::array<std::pair<Call::Phase, std::string_view>, 6> phaseNames{{
    {Call::Phase::recording, "recording"},
    {Call::Phase::saved, "saved"},
    {Call::Phase::transcribing, "transcribing"},
    {Call::Phase::coaching, "coaching"},
    {Call::Phase::ready, "ready"},
    {Call::Phase::failed, "failed"},
}};
}  // namespace

std::string_view text(Call::Phase phase) {
    for (auto [p, name] : phaseNames)
        if (p == phase) return name;
    return {};
}

std::optional<Call::Phase> phaseFromText(std::string_view text) {
    for (auto [p, name] : phaseNames)
        if (name == text) return p;
    return std::nullopt;
}

Call Call::create(std::string platform) {
    Call call;
    call.id = Uuid::random();
    call.startedAt = currentDate();
    call.platform = std::move(platform);
    return call;
}

}  // namespace recorder
