/*
 * Writes the records as JSON with nlohmann and reads them back with simdjson, throwing
 * DecodingError when a text does not fit. There are two ways to read a call: decode<Call> builds a
 * tree of the whole text, while decodeStoredCall reads the call's own fields and keeps transcript
 * and insights as text for the decode functions of those types. Both apply the same rules to the
 * same keys, so a field added or changed in callValue needs the same change in storedCallValue and
 * its key tables.
 */
#include "model/records_json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "model/errors.h"
#include "model/json_skim.h"

namespace recorder {

using nlohmann::json;

// ---- Writing ----------------------------------------------------------------

namespace {

json sidesJson(const std::vector<Side>& sides) {
    json array = json::array();
    for (Side side : sides) array.push_back(text(side));
    return array;
}

json noteJson(const Insights::Note& note) {
    return {{"observation", note.observation}, {"conseil", note.conseil}, {"preuves", note.preuves}};
}

json notesJson(const std::vector<Insights::Note>& notes) {
    json array = json::array();
    for (const auto& note : notes) array.push_back(noteJson(note));
    return array;
}

}  // namespace

json toJson(const Transcript& transcript) {
    json segments = json::array();
    for (const auto& s : transcript.segments)
        segments.push_back(
            {{"id", s.id}, {"side", text(s.side)}, {"startMs", s.startMs}, {"endMs", s.endMs}, {"text", s.text}});
    json object = {{"segments", std::move(segments)}, {"missing", sidesJson(transcript.missing)}};
    // An empty list is written as [] and an unset one leaves no key, so transcriptValue restores
    // the same difference.
    if (transcript.failed) object["failed"] = sidesJson(*transcript.failed);
    return object;
}

json toJson(const Insights& insights) {
    json object = {
        {"resume", insights.resume},
        {"besoins", notesJson(insights.besoins)},
        {"objections", notesJson(insights.objections)},
        {"engagements", notesJson(insights.engagements)},
        {"points_forts", notesJson(insights.points_forts)},
        {"coaching", notesJson(insights.coaching)},
    };
    // Without a next action the key is left out rather than written as null.
    if (insights.prochaine_action) object["prochaine_action"] = noteJson(*insights.prochaine_action);
    return object;
}

json toJson(const ServerConfig& config) { return {{"endpoint", config.endpoint}, {"token", config.token}}; }

// Only the form in seconds since 2001 can be read back here: callValue and storedCallValue both
// want a number in startedAt, and the ISO form is a text.
json toJson(const Call& call, DateForm dates) {
    json object = {
        {"id", call.id.text()},
        {"platform", call.platform},
        {"contact", call.contact},
        {"durationMs", call.durationMs},
        {"phase", text(call.phase)},
        {"offsets", call.offsets},
    };
    if (dates == DateForm::iso8601)
        object["startedAt"] = iso8601(call.startedAt);
    else
        object["startedAt"] = secondsSinceReference(call.startedAt);
    if (call.warning) object["warning"] = *call.warning;
    if (call.error) object["error"] = *call.error;
    // The key is created inside the callback, so a part for which peek does not call it leaves no
    // key in the object.
    call.transcript.peek([&](const Transcript& transcript) { object["transcript"] = toJson(transcript); });
    call.insights.peek([&](const Insights& insights) { object["insights"] = toJson(insights); });
    return object;
}

// ---- Reading ----------------------------------------------------------------
// Reading uses simdjson: loading a long history is dominated by parsing, and it
// parses several times faster than the writer's library.

namespace {

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;

// Names the field at fault, as in: Donnée JSON invalide : « phase » manque. Since it never
// returns, the readers below can use their value right after the check.
[[noreturn]] void fail(std::string_view key, std::string_view problem) {
    throw DecodingError("Donnée JSON invalide : « " + std::string(key) + " » " + std::string(problem) + ".");
}

Object objectValue(Element value, std::string_view key) {
    Object object;
    // simdjson's get() returns an error code, zero for success: a true condition is the failure,
    // here and in the readers below.
    if (value.get_object().get(object)) fail(key, "n’est pas un objet");
    return object;
}

// Absent and null both read as no value.
std::optional<Element> optionalKey(Object object, std::string_view key) {
    Element value;
    // The order counts: value is set only when at_key succeeds, so is_null must be asked second.
    if (object.at_key(key).get(value) || value.is_null()) return std::nullopt;
    return value;
}

Element requiredKey(Object object, std::string_view key) {
    auto value = optionalKey(object, key);
    // A required key that holds null is refused as missing, exactly like one that is not there.
    if (!value) fail(key, "manque");
    return *value;
}

// Returns a copy, because the view points into the parser's buffers, which the next parse on this
// thread overwrites.
std::string textValue(Element value, std::string_view key) {
    std::string_view text;
    if (value.get_string().get(text)) fail(key, "n’est pas un texte");
    return std::string(text);
}

std::int64_t integerValue(Element value, std::string_view key) {
    std::int64_t number;
    if (value.is_int64() && !value.get_int64().get(number)) return number;
    // JSON has one number type: a writer may put 1200 as 1200.0. An integral value within the
    // signed 64-bit range counts; fractions and values beyond it do not.
    double real;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // The bounds are uneven on purpose: -2^63 is a valid 64-bit integer and 2^63 is not. The
    // largest integer, 2^63 - 1, has no exact double, so the test is against 2^63 itself. Thus
    // 1200.0 gives 1200, while 1200.5 and 9223372036854775808 are refused.
    if (!value.is_double() || value.get_double().get(real) || real != std::trunc(real) || real < -limit ||
        real >= limit)
        fail(key, "n’est pas un entier de 64 bits");
    return static_cast<std::int64_t>(real);
}

simdjson::dom::array arrayValue(Element value, std::string_view key) {
    simdjson::dom::array array;
    if (value.get_array().get(array)) fail(key, "n’est pas une liste");
    return array;
}

Side sideValue(Element value, std::string_view key) {
    auto side = sideFromText(textValue(value, key));
    if (!side) fail(key, "n’est pas un côté connu");
    return *side;
}

std::vector<Side> sidesValue(Element value, std::string_view key) {
    std::vector<Side> sides;
    for (Element item : arrayValue(value, key)) sides.push_back(sideValue(item, key));
    return sides;
}

Insights::Note noteValue(Element value, std::string_view key) {
    Object object = objectValue(value, key);
    Insights::Note note;
    note.observation = textValue(requiredKey(object, "observation"), "observation");
    note.conseil = textValue(requiredKey(object, "conseil"), "conseil");
    // The list must be there even when the note has no proof; one entry that is not an integer
    // refuses the whole note.
    for (Element proof : arrayValue(requiredKey(object, "preuves"), "preuves"))
        note.preuves.push_back(integerValue(proof, "preuves"));
    return note;
}

std::vector<Insights::Note> notesValue(Object object, std::string_view key) {
    std::vector<Insights::Note> notes;
    for (Element item : arrayValue(requiredKey(object, key), key)) notes.push_back(noteValue(item, key));
    return notes;
}

Transcript transcriptValue(Element value) {
    Object object = objectValue(value, "transcript");
    Transcript transcript;
    auto segments = arrayValue(requiredKey(object, "segments"), "segments");
    transcript.segments.reserve(segments.size());
    for (Element item : segments) {
        Object segment = objectValue(item, "segments");
        // The braces fill Segment by position, so these lines must follow the order of its fields:
        // swapping startMs and endMs would still compile and silently exchange the times.
        transcript.segments.push_back({
            integerValue(requiredKey(segment, "id"), "id"),
            sideValue(requiredKey(segment, "side"), "side"),
            integerValue(requiredKey(segment, "startMs"), "startMs"),
            integerValue(requiredKey(segment, "endMs"), "endMs"),
            textValue(requiredKey(segment, "text"), "text"),
        });
    }
    transcript.missing = sidesValue(requiredKey(object, "missing"), "missing");
    if (auto failed = optionalKey(object, "failed")) transcript.failed = sidesValue(*failed, "failed");
    return transcript;
}

Insights insightsValue(Element value) {
    Object object = objectValue(value, "insights");
    Insights insights;
    insights.resume = textValue(requiredKey(object, "resume"), "resume");
    insights.besoins = notesValue(object, "besoins");
    insights.objections = notesValue(object, "objections");
    insights.engagements = notesValue(object, "engagements");
    // The next action is the one part of the insights that may be absent; the lists are required,
    // if only as [].
    if (auto next = optionalKey(object, "prochaine_action")) insights.prochaine_action = noteValue(*next, "prochaine_action");
    insights.points_forts = notesValue(object, "points_forts");
    insights.coaching = notesValue(object, "coaching");
    return insights;
}

Call callValue(Element value) {
    Object object = objectValue(value, "appel");
    Call call;
    auto id = Uuid::parse(textValue(requiredKey(object, "id"), "id"));
    if (!id) fail("id", "n’est pas un UUID");
    call.id = *id;
    double started;
    // A whole number is accepted too: get_double converts an integer such as 700000000.
    if (requiredKey(object, "startedAt").get_double().get(started)) fail("startedAt", "n’est pas un nombre");
    // Within about 3,000 years of 2001: any date beyond has no calendar form to show.
    if (!(std::fabs(started) <= 1e11)) fail("startedAt", "n’est pas une date");
    call.startedAt = dateFromReferenceSeconds(started);
    call.platform = textValue(requiredKey(object, "platform"), "platform");
    call.contact = textValue(requiredKey(object, "contact"), "contact");
    call.durationMs = integerValue(requiredKey(object, "durationMs"), "durationMs");
    auto phase = phaseFromText(textValue(requiredKey(object, "phase"), "phase"));
    if (!phase) fail("phase", "n’est pas une phase connue");
    call.phase = *phase;
    if (auto warning = optionalKey(object, "warning")) call.warning = textValue(*warning, "warning");
    if (auto error = optionalKey(object, "error")) call.error = textValue(*error, "error");
    // The names are kept as written, without a check against the known sides.
    for (auto field : objectValue(requiredKey(object, "offsets"), "offsets"))
        call.offsets[std::string(field.key)] = integerValue(field.value, "offsets");
    if (auto transcript = optionalKey(object, "transcript")) call.transcript = transcriptValue(*transcript);
    if (auto insights = optionalKey(object, "insights")) call.insights = insightsValue(*insights);
    return call;
}

// ---- The history's reading: the call's own fields at once, its transcript and insights kept as text.
// Its values are read in place, in the order of the file, without building a tree of the whole file.

namespace ondemand = simdjson::ondemand;

// For a text that fails as JSON, where no single field can be named; fail() is for a readable
// value of the wrong kind.
[[noreturn]] void unreadable() { throw DecodingError("Donnée JSON illisible."); }

// Unlike its namesake for the tree, this returns a view into the parser's buffer: use it or copy
// it before the next document is read.
std::string_view textValue(ondemand::value value, std::string_view key) {
    std::string_view text;
    if (value.get_string().get(text)) fail(key, "n’est pas un texte");
    return text;
}

// The same rule as for the tree above.
std::int64_t integerValue(ondemand::value value, std::string_view key) {
    std::int64_t integer;
    // A number that is no integer is left where it is, to be read as a real.
    if (!value.get_int64().get(integer)) return integer;
    constexpr double limit = 9223372036854775808.0;  // 2^63
    double real;
    if (value.get_double().get(real) || real != std::trunc(real) || real < -limit || real >= limit)
        fail(key, "n’est pas un entier de 64 bits");
    return static_cast<std::int64_t>(real);
}

// The deepest nesting the tree's reading accepts.
constexpr std::size_t deepestNesting = simdjson::DEFAULT_MAX_DEPTH;

// Refuses a value whose brackets go too deep, without decoding it. raw_json gives the value's text
// with its outer brackets, and the loop counts the brackets that stand outside strings. It
// consumes the value, so the caller cannot read it afterwards.
void refuseDeepNesting(ondemand::value value) {
    ondemand::json_type type;
    if (value.type().get(type)) unreadable();
    std::string_view text;
    if (type == ondemand::json_type::object) {
        ondemand::object object;
        if (value.get_object().get(object) || object.raw_json().get(text)) unreadable();
    } else if (type == ondemand::json_type::array) {
        ondemand::array array;
        if (value.get_array().get(array) || array.raw_json().get(text)) unreadable();
    } else {
        return;
    }
    // With simdjson's limit of 1024, the value may have 1023 levels of its own: at the 1024th,
    // depth + 1 is 1025 and the text is refused.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is jumped over, so an escaped quote does not end the
            // string and let the brackets that follow in it be counted.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The call's own object is one level.
            if (++depth + 1 > deepestNesting) unreadable();
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// The enumerators are the indexes of keyNames, required and seen, and the cases of the switch
// below. The tables must keep this order, and keyCount must stay last because it gives their size.
enum Key { id, startedAt, platform, contact, durationMs, phase, warning, error, offsets, transcript, insights, keyCount };
constexpr std::array<std::string_view, keyCount> keyNames{"id",    "startedAt", "platform", "contact",
                                                          "durationMs", "phase",  "warning", "error",
                                                          "offsets",    "transcript", "insights"};
// False for warning, error, transcript and insights, the four keys a call may do without.
constexpr std::array<bool, keyCount> required{true, true, true, true, true, true, false, false, true, false, false};

// Goes through the object once, in the file's order, and sends each known key to its case. Being
// on-demand, the parser moves forward only: each value has to be read or skipped before the next
// member. keeper must own the bytes that the document was read from, for the parts kept as text.
Call storedCallValue(ondemand::document& document, const std::shared_ptr<const void>& keeper) {
    ondemand::object object;
    if (document.get_object().get(object)) fail("appel", "n’est pas un objet");
    Call call;
    std::array<bool, keyCount> seen{};
    for (auto member : object) {
        ondemand::field field;
        std::string_view name;
        if (std::move(member).get(field) || field.unescaped_key().get(name)) unreadable();
        auto key = std::find(keyNames.begin(), keyNames.end(), name);
        // Unknown keys are ignored; of a repeated key the first counts. What they hold is skipped
        // unread, but the tree's reading refuses a value nested beyond its depth: so does this one.
        if (key == keyNames.end() || seen[key - keyNames.begin()]) {
            refuseDeepNesting(field.value());
            continue;
        }
        const auto index = key - keyNames.begin();
        // Marked before the null test: when error is null and then comes again with a text, the
        // first one counts and the call has no error.
        seen[index] = true;
        ondemand::value value = field.value();
        bool null = false;
        if (value.is_null().get(null)) unreadable();
        // Absent and null both read as no value.
        if (null) {
            if (required[index]) fail(*key, "manque");
            continue;
        }
        switch (index) {
            case id: {
                auto uuid = Uuid::parse(textValue(value, "id"));
                if (!uuid) fail("id", "n’est pas un UUID");
                call.id = *uuid;
                break;
            }
            case startedAt: {
                double started;
                if (value.get_double().get(started)) fail("startedAt", "n’est pas un nombre");
                if (!(std::fabs(started) <= 1e11)) fail("startedAt", "n’est pas une date");
                call.startedAt = dateFromReferenceSeconds(started);
                break;
            }
            case platform: call.platform = textValue(value, "platform"); break;
            case contact: call.contact = textValue(value, "contact"); break;
            case durationMs: call.durationMs = integerValue(value, "durationMs"); break;
            case phase: {
                auto read = phaseFromText(textValue(value, "phase"));
                if (!read) fail("phase", "n’est pas une phase connue");
                call.phase = *read;
                break;
            }
            case warning: call.warning = std::string(textValue(value, "warning")); break;
            case error: call.error = std::string(textValue(value, "error")); break;
            case offsets: {
                ondemand::object sides;
                if (value.get_object().get(sides)) fail("offsets", "n’est pas un objet");
                for (auto side : sides) {
                    ondemand::field offset;
                    std::string_view sideName;
                    if (std::move(side).get(offset) || offset.unescaped_key().get(sideName)) unreadable();
                    std::string kept(sideName);
                    // The assignment lets the last of a repeated side win, unlike the call's own
                    // keys; the tree's reading does the same.
                    call.offsets[std::move(kept)] = integerValue(offset.value(), "offsets");
                }
                break;
            }
            case transcript:
            case insights: {
                const bool isTranscript = index == transcript;
                ondemand::object part;
                std::string_view text;
                if (value.get_object().get(part)) fail(*key, "n’est pas un objet");
                // The view points into the buffer being parsed, so it may only be kept when keeper
                // owns that buffer. This holds when decodeStoredCall parses the whole file. When
                // it parses its rebuilt copy of the call's own fields, neither part is in it and
                // this case is not reached.
                if (part.raw_json().get(text)) unreadable();
                if (isTranscript)
                    call.transcript = StoredPart<Transcript>::fromText(keeper, text, &decode<Transcript>);
                else
                    call.insights = StoredPart<Insights>::fromText(keeper, text, &decode<Insights>);
                break;
            }
        }
    }
    // A required key holding null was already refused in the loop, so this finds the keys that
    // never appeared.
    for (std::size_t k = 0; k < keyCount; ++k)
        if (required[k] && !seen[k]) fail(keyNames[k], "manque");
    // Nothing may follow the call's object.
    if (!document.current_location().error()) unreadable();
    return call;
}

// The parsers keep their buffers between documents; one per thread.
simdjson::ondemand::parser& inPlaceParser() {
    // A document stays tied to its parser: starting another on the same thread ends the use of the
    // first, so storedCallValue must be done before the next file. The loading threads each have
    // their own and need no lock.
    thread_local simdjson::ondemand::parser instance;
    return instance;
}

// The parser keeps its buffers between documents; one per thread.
simdjson::dom::parser& parser() {
    // The elements of a tree point into this parser, and the next parse on the thread replaces
    // them. The readers therefore return records that hold their own copies.
    thread_local simdjson::dom::parser instance;
    return instance;
}

Element parse(std::string_view text) {
    Element root;
    // The last argument lets simdjson copy a text that lacks the spare bytes it may read past the
    // end, so callers can pass a plain view, such as a part cut from the middle of a file.
    if (parser().parse(text.data(), text.size(), true).get(root)) throw DecodingError("Donnée JSON illisible.");
    return root;
}

}  // namespace

// Transcript and insights are decoded at once, so a fault inside them refuses the call here.
template <>
Call decode<Call>(std::string_view text) {
    return callValue(parse(text));
}

// Takes the file's bytes, length of them text and capacity of them allocated; simdjson needs at
// least SIMDJSON_PADDING bytes between the two. From {"id":…,"transcript":{…},"phase":…} it
// rebuilds {"id":…,"phase":…} for the parser and keeps a view of the transcript's braces and what
// they hold. That view is only known to have matching brackets: a wrong field in it shows when the
// part is decoded.
Call decodeStoredCall(std::shared_ptr<const char[]> json, std::size_t length, std::size_t capacity) {
    // Shares ownership of the whole buffer under a type that StoredPart need not know; the views
    // below stay valid as long as one owner remains.
    const std::shared_ptr<const void> keeper(json, json.get());
    const std::string_view text(json.get(), length);
    // Most of a file is its transcript: the file is only skimmed to find it and the insights, and the
    // parser gets the call's own fields alone. The strict reading refuses invalid UTF-8 anywhere.
    if (!simdjson::validate_utf8(text.data(), text.size())) unreadable();
    // Kept per thread to reuse its memory. It still holds views of the previous file, and
    // skimObject only appends, hence the clear.
    thread_local std::vector<JsonMember> members;
    members.clear();
    if (!skimObject(text, members)) unreadable();
    ondemand::document document;
    // A key written with escapes could be either part's: the parser then reads the whole file.
    if (std::any_of(members.begin(), members.end(),
                    [](const JsonMember& member) { return member.key.find('\\') != std::string_view::npos; })) {
        // The file's own buffer is parsed here, not a copy, so the views that storedCallValue
        // takes of the parts belong to keeper.
        if (inPlaceParser().iterate(simdjson::padded_string_view(json.get(), length, capacity)).get(document))
            unreadable();
        return storedCallValue(document, keeper);
    }
    // This buffer is overwritten by the thread's next call: nothing in the returned Call may point
    // into it, which is why the parts are taken from the file's text instead.
    thread_local std::string own;
    own.assign(1, '{');
    std::optional<std::string_view> parts[2];
    bool seen[2] = {false, false};
    for (const auto& member : members) {
        const int part = member.key == "transcript" ? 0 : member.key == "insights" ? 1 : -1;
        if (part < 0) {
            if (own.size() > 1) own += ',';
            // Copied as written, unknown keys included, so that storedCallValue still applies its
            // checks for repeated keys and deep nesting to them.
            own += member.text;
            continue;
        }
        // Of a repeated key the first counts; null is no value.
        if (seen[part]) continue;
        seen[part] = true;
        if (member.value == "null") continue;
        // There is a first byte to look at, since skimObject refuses a member without a value.
        // Text, numbers and lists are refused now rather than when the part is looked at.
        if (member.value.front() != '{') fail(member.key, "n’est pas un objet");
        parts[part] = member.value;
    }
    own += '}';
    // The length is taken before the spaces are added: the parser may read over them, but they are
    // not part of the document.
    const std::size_t ownLength = own.size();
    own.resize(ownLength + simdjson::SIMDJSON_PADDING, ' ');
    if (inPlaceParser().iterate(simdjson::padded_string_view(own.data(), ownLength, own.size())).get(document))
        unreadable();
    Call call = storedCallValue(document, keeper);
    // Set after the own fields are read, because storedCallValue returns a fresh Call that knows
    // nothing of the parts.
    if (parts[0]) call.transcript = StoredPart<Transcript>::fromText(keeper, *parts[0], &decode<Transcript>);
    if (parts[1]) call.insights = StoredPart<Insights>::fromText(keeper, *parts[1], &decode<Insights>);
    return call;
}

// Also the function given to StoredPart for a transcript kept as text, so it must accept the bare
// object, without the call around it.
template <>
Transcript decode<Transcript>(std::string_view text) {
    return transcriptValue(parse(text));
}

template <>
Insights decode<Insights>(std::string_view text) {
    return insightsValue(parse(text));
}

// Both keys are required, though the token may be an empty text. The endpoint is not judged here:
// that is left to ServerConfig::address().
template <>
ServerConfig decode<ServerConfig>(std::string_view text) {
    Object object = objectValue(parse(text), "réglages");
    return {textValue(requiredKey(object, "endpoint"), "endpoint"), textValue(requiredKey(object, "token"), "token")};
}

}  // namespace recorder
