/*
 * Pins down the JSON form of calls, transcripts, insights and settings, and which inputs are
 * refused. Two readings of a call file are held against each other: decode<Call>, which checks
 * everything at once, and decodeStoredCall, reached through storedCall(), which leaves the
 * transcript's content until it is looked at. They must agree on every file that decode accepts;
 * on a transcript with valid JSON but wrong content, the first throws and the second gives a call
 * without transcript. Tests alter a known good file, as a JSON value or as raw text when the exact
 * spelling matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "model/errors.h"
#include "model/records_json.h"

namespace recorder {
namespace {

using nlohmann::json;

Call sampleCall() {
    Call call;
    call.id = *Uuid::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    // A quarter of a second is exact in binary, so the date can be compared for equality after a
    // round trip.
    call.startedAt = dateFromReferenceSeconds(762000000.25);
    call.platform = "WhatsApp";
    call.contact = "Mme Durand";
    call.durationMs = 90500;
    call.phase = Call::Phase::ready;
    call.warning = "Client · aucun flux reçu.";
    call.offsets = {{"closer", 0}, {"client", 250}};
    // The failed list is present but empty here, which is not the same as absent. The error is
    // left unset, and tests that need one add it.
    call.transcript = Transcript{{{1, Side::closer, 0, 1200, "Bonjour"}, {2, Side::client, 1300, 2000, "Oui ?"}},
                                 {},
                                 std::vector<Side>{}};
    Insights insights;
    insights.resume = "Appel court.";
    insights.besoins = {{"Budget serré", "Proposer l’offre de base", {1, 2}}};
    insights.prochaine_action = Insights::Note{"Rappeler", "Jeudi", {}};
    call.insights = insights;
    return call;
}

// A valid call file, as a JSON value to alter in the tests.
json minimalCallFile() {
    // The id is in lower case on purpose, and offsets is there though empty because the key is
    // required. Optional keys are left out.
    return {{"id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
            {"startedAt", 0},
            {"platform", "WhatsApp"},
            {"contact", ""},
            {"durationMs", 0},
            {"phase", "saved"},
            {"offsets", json::object()}};
}

TEST(RecordsJson, ACallSurvivesWritingAndReading) {
    Call call = sampleCall();
    EXPECT_EQ(decode<Call>(encode(call)), call);

    Call bare = call;
    bare.warning.reset();
    bare.error.reset();
    bare.transcript.reset();
    bare.insights.reset();
    // The search covers the whole text, so none of these words may appear in a value of the sample
    // either.
    auto text = encode(bare);
    for (const char* key : {"warning", "error", "transcript", "insights"})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    EXPECT_EQ(decode<Call>(text), bare);
}

TEST(RecordsJson, WritesTheStoredForm) {
    // Parsed by the library alone, so that a mistake shared by encode and decode cannot hide.
    auto written = json::parse(encode(sampleCall()));
    EXPECT_EQ(written["id"], "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    EXPECT_DOUBLE_EQ(written["startedAt"].get<double>(), 762000000.25);
    EXPECT_TRUE(written["durationMs"].is_number_integer());
    EXPECT_EQ(written["phase"], "ready");
    EXPECT_TRUE(written["insights"].contains("prochaine_action"));
    EXPECT_TRUE(written["insights"].contains("points_forts"));
    EXPECT_EQ(written["transcript"]["failed"], json::array()) << "an empty failed list is kept";
    EXPECT_EQ(encode(sampleCall()).find('\n'), std::string::npos) << "compact";
}

TEST(RecordsJson, ReadsDatesFrom2001AndIdsInEitherCase) {
    Call call = decode<Call>(minimalCallFile().dump());
    EXPECT_EQ(iso8601(call.startedAt), "2001-01-01T00:00:00Z");
    EXPECT_EQ(call.id.text(), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    EXPECT_TRUE(call.offsets.empty());
}

// A null optional key reads as absent. An unknown key does no harm, but it does not survive the
// next save.
TEST(RecordsJson, OptionalKeysMayBeNullAndUnknownKeysAreDropped) {
    json file = minimalCallFile();
    file["transcript"] = nullptr;
    file["warning"] = nullptr;
    file["ajoutéÀLaMain"] = json::array({1, 2});
    Call call = decode<Call>(file.dump());
    EXPECT_FALSE(call.transcript);
    EXPECT_FALSE(call.warning);
    EXPECT_EQ(encode(call).find("ajout"), std::string::npos);
}

TEST(RecordsJson, TranscriptKeepsAbsentAndEmptyFailedApart) {
    auto absent = decode<Transcript>(R"({"segments":[],"missing":["client"]})");
    EXPECT_FALSE(absent.failed);
    EXPECT_EQ(absent.missing, std::vector<Side>{Side::client});
    // Absent must stay absent when written back; turning it into an empty list would change what
    // the file says.
    EXPECT_EQ(encode(absent).find("failed"), std::string::npos);
    auto empty = decode<Transcript>(R"({"segments":[],"missing":[],"failed":[]})");
    ASSERT_TRUE(empty.failed);
    EXPECT_TRUE(empty.failed->empty());
}

TEST(RecordsJson, InsightsUseTheirUnderscoredKeys) {
    const char* camel =
        R"({"resume":"r","besoins":[],"objections":[],"engagements":[],"points_forts":[],"coaching":[],
            "prochaineAction":{"observation":"o","conseil":"c","preuves":[]}})";
    // The camel-case key counts as unknown and is ignored, and since prochaine_action is optional
    // the rest still reads.
    EXPECT_FALSE(decode<Insights>(camel).prochaine_action);
    // This text lacks points_forts, a list that is required even when it has nothing to hold.
    EXPECT_THROW(decode<Insights>(R"({"resume":"r","besoins":[],"objections":[],"engagements":[],"coaching":[]})"),
                 DecodingError);
}

// The history's reading of a call file, from a padded copy of it.
Call storedCall(const std::string& text) {
    // The decoder is given the text length and the full capacity, 64 bytes more. make_unique fills
    // that padding with zeros. Ownership goes with the buffer, so the bytes can outlive this
    // function for a transcript read later.
    std::shared_ptr<char[]> bytes = std::make_unique<char[]>(text.size() + 64);
    std::memcpy(bytes.get(), text.data(), text.size());
    return decodeStoredCall(std::move(bytes), text.size(), text.size() + 64);
}

// Each of these alterations of a valid file makes the whole call unreadable. The history reads the
// transcript only when it is looked at: a wrong one then reads as absent, the rest of the call stays.
TEST(RecordsJson, RefusesAnyCallThatIsNotExactlyRight) {
    struct Case {
        const char* what;
        std::function<void(json&)> alter;
        // Set where the JSON is well formed and only the transcript's content is wrong. Such a
        // case must throw in the strict reading, but not in the history's.
        bool inTranscript = false;
    };
    // The alterations are small on purpose: an id that merely lost its hyphens, or a duration of
    // 9223372036854775808, which is one more than a signed 64-bit integer holds.
    const Case cases[] = {
        {"phase with a capital", [](json& f) { f["phase"] = "Saved"; }},
        {"unknown phase", [](json& f) { f["phase"] = "archived"; }},
        {"missing offsets", [](json& f) { f.erase("offsets"); }},
        {"null required key", [](json& f) { f["contact"] = nullptr; }},
        {"missing id", [](json& f) { f.erase("id"); }},
        {"id that is no UUID", [](json& f) { f["id"] = "1B4E28BA2FA111D2883F0016D3CCA427"; }},
        {"duration as text", [](json& f) { f["durationMs"] = "90"; }},
        {"duration with a fraction", [](json& f) { f["durationMs"] = 1.5; }},
        {"duration beyond 64 bits", [](json& f) { f["durationMs"] = 9223372036854775808ull; }},
        {"startedAt as text", [](json& f) { f["startedAt"] = "2025-03-01T14:05:09Z"; }},
        {"startedAt beyond any calendar", [](json& f) { f["startedAt"] = 1e300; }},
        {"startedAt far in the past", [](json& f) { f["startedAt"] = -1e12; }},
        {"offset as text", [](json& f) { f["offsets"] = {{"client", "250"}}; }},
        {"segment side with a capital",
         [](json& f) {
             f["transcript"] = {{"segments", {{{"id", 1}, {"side", "Client"}, {"startMs", 0}, {"endMs", 1}, {"text", ""}}}},
                                {"missing", json::array()}};
         },
         true},
        {"segment without text",
         [](json& f) {
             f["transcript"] = {{"segments", {{{"id", 1}, {"side", "client"}, {"startMs", 0}, {"endMs", 1}}}},
                                {"missing", json::array()}};
         },
         true},
        {"transcript that is a list", [](json& f) { f["transcript"] = json::array(); }},
        {"insights that are text", [](json& f) { f["insights"] = "résumé"; }},
        {"offsets that are a list", [](json& f) { f["offsets"] = json::array({1}); }},
        {"not an object", [](json& f) { f = json::array(); }},
    };
    for (const auto& c : cases) {
        json file = minimalCallFile();
        // A contact that is not empty lets the transcript cases show that the rest of the call was
        // kept.
        file["contact"] = "gardé";
        c.alter(file);
        EXPECT_THROW(decode<Call>(file.dump()), DecodingError) << c.what;
        if (!c.inTranscript) {
            EXPECT_THROW(storedCall(file.dump()), DecodingError) << c.what;
            continue;
        }
        Call stored = storedCall(file.dump());
        // The copy is taken before anyone looks at the transcript, and is asked first, so it has
        // to cope with the unread part by itself.
        Call copy = stored;
        EXPECT_FALSE(copy.transcript) << c.what;
        EXPECT_FALSE(stored.transcript) << c.what;
        EXPECT_EQ(stored.contact, "gardé") << c.what;
        // Writing the call back leaves the key out altogether, rather than passing on the text
        // that could not be read.
        EXPECT_FALSE(json::parse(encode(stored)).contains("transcript")) << c.what;
    }
    // These break the JSON itself: an object cut short, no text at all, and a complete call
    // followed by something more. Both readings must notice content after the end.
    for (std::string text : {std::string(R"({"id": "1B4E28BA-2FA1-11D2-883F-0016D3CCA427", )"), std::string(),
                             minimalCallFile().dump() + " {}", minimalCallFile().dump() + "]"}) {
        EXPECT_THROW(decode<Call>(text), DecodingError) << text;
        EXPECT_THROW(storedCall(text), DecodingError) << text;
    }
}

TEST(RecordsJson, TheHistoryReadsTheSameCallAsTheStrictReading) {
    Call call = sampleCall();
    call.error = "Échec";
    json file = json::parse(encode(call));
    file["inconnu"] = {{"transcript", 1}};  // an unknown key is skipped, whatever it holds
    // The contact mixes accents with quotes, so its stored text contains escapes that must be
    // undone.
    file["contact"] = "\u00c9lodie \"L\u2019\u00e9t\u00e9\"";
    const std::string text = file.dump(2, ' ', true);  // spaces anywhere, every accent as an escape
    Call stored = storedCall(text);
    EXPECT_EQ(stored, decode<Call>(text));
    // Each side starts from a newly read call, so here toJson is the first to ask for the
    // transcript.
    EXPECT_EQ(toJson(storedCall(text), DateForm::iso8601), toJson(decode<Call>(text), DateForm::iso8601));
    // Of a repeated key the first counts, in both readings.
    std::string twice = encode(sampleCall());
    // Position 1 is just after the opening brace, so these keys come before the originals.
    twice.insert(1, R"("contact":"premier","transcript":null,)");
    EXPECT_EQ(storedCall(twice), decode<Call>(twice));
    EXPECT_EQ(storedCall(twice).contact, "premier");
    // The first transcript key is null and settles the matter, although a full transcript follows.
    EXPECT_FALSE(storedCall(twice).transcript);
}

// The history steps over the transcript and the insights without parsing them: whatever their texts
// hold, it finds where they end as the strict reading does, and a key written with escapes still counts.
TEST(RecordsJson, TheHistoryFindsWhereEachPartEnds) {
    Call call = sampleCall();
    // Brackets, quotes and backslashes in texts, some across the 64-byte steps of the scan.
    std::string tricky = "}]\"{[\\";
    // Seventy lengths are more than the 64 positions of one step, so the difficult characters that
    // follow the padding meet each possible alignment.
    for (int n = 0; n < 70; ++n) {
        // The first text ends in two backslashes, written as four, so the quote after them really
        // closes it. In the second, n escaped quotes follow a backslash. A scan that miscounts
        // backslashes goes wrong on one or the other.
        call.transcript = Transcript{{{1, Side::closer, 0, 1, std::string(n, 'a') + tricky + "\\"},
                                      {2, Side::client, 1, 2, tricky + std::string(n, '"')}},
                                     {},
                                     std::nullopt};
        Insights insights = *call.insights;
        // Each backslash is written as two, so at n = 69 the run is 138 bytes long and spans more
        // than one whole step.
        insights.resume = std::string(n, '\\') + "]}";
        call.insights = insights;
        call.warning = std::string(n, '}');
        json file = json::parse(encode(call));
        // The library's objects keep their keys sorted, which puts this one last. The transcript
        // key inside it is nested and must not be taken for the call's own.
        file["zz"] = {{"transcript", {1, {{"a", "]"}}}}};  // after the parts, in an unknown key
        // The same call goes through in three layouts: compact, indented with tabs, and with
        // everything beyond ASCII escaped.
        for (const std::string& text : {file.dump(), file.dump(1, '\t'), file.dump(-1, ' ', true)}) {
            ASSERT_EQ(storedCall(text), decode<Call>(text)) << n << text;
            EXPECT_EQ(*storedCall(text).transcript, *call.transcript) << n;
        }
    }
    struct Case {
        const char* what;
        std::string text;
    };
    // Ends with a comma, so each case below has to add at least one more key and close the object
    // itself.
    const std::string head = R"({"id":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","startedAt":0,"platform":"p","contact":"c",)"
                             R"("durationMs":0,"phase":"saved","offsets":{},)";
    const std::string transcript = R"({"segments":[],"missing":["client"]})";
    const Case read[] = {
        {"a key with escapes", head + R"("transcr\u0069pt":)" + transcript + "}"},
        {"the escaped key first, null", head + R"("transcr\u0069pt":null,"transcript":)" + transcript + "}"},
        {"an escaped own key", head.substr(0, head.size() - 1) + R"(,"w\u0061rning":"w"})"},
        {"parts repeated", head + R"("insights":null,"transcript":)" + transcript + R"(,"transcript":5,"insights":[]})"},
        {"parts nested deep", head + R"("x":)" + std::string(1022, '[') + std::string(1022, ']') + R"(,"transcript":)" +
                                  transcript + "}"},
    };
    for (const auto& c : read) EXPECT_EQ(storedCall(c.text), decode<Call>(c.text)) << c.what;
    // Agreement alone would also hold if both readings were wrong in the same way, so three of the
    // cases are checked against known values.
    EXPECT_EQ(storedCall(read[0].text).transcript->missing, std::vector<Side>{Side::client});
    EXPECT_FALSE(storedCall(read[1].text).transcript);
    EXPECT_EQ(storedCall(read[2].text).warning, "w");
    // Unlike wrong content, broken syntax inside the transcript is refused straight away by the
    // history too, since the end of the part can no longer be trusted. With 1024 arrays inside the
    // call's object, the first case is nested 1025 levels deep.
    const Case refused[] = {
        {"nested too deep", head + R"("transcript":)" + std::string(1024, '[') + std::string(1024, ']') + "}"},
        {"a part that does not close", head + R"("transcript":{"segments":[})"},
        {"a text that does not close", head + R"("transcript":{"segments":"]}})"},
        {"a part that is text", head + R"("insights":"{}"})"},
        {"nothing after the last comma", head + R"("transcript":)" + transcript + ",}"},
        {"no comma", head + R"("transcript":)" + transcript + R"( "error":"e"})"},
        {"a backslash outside texts", head + R"("transcript":{"segments":\[]}})"},
        {"content after", head + R"("transcript":)" + transcript + "} x"},
    };
    for (const auto& c : refused) {
        EXPECT_THROW(decode<Call>(c.text), DecodingError) << c.what;
        EXPECT_THROW(storedCall(c.text), DecodingError) << c.what;
    }
}

TEST(RecordsJson, RefusesInvalidUtf8InEveryText) {
    Call call = sampleCall();
    call.error = "Échec";
    const std::string written = encode(call);
    // Makes sure the untouched text reads, so that the refusals below can come only from the bytes
    // put in.
    ASSERT_EQ(decode<Call>(written), call);
    // Each text of the file, and a key, in turn replaced by bytes that are no UTF-8.
    for (std::string text : {"WhatsApp", "Mme Durand", "Client · aucun flux reçu.", "Échec", "Bonjour", "Appel court.",
                             "Budget serré", "Proposer l’offre de base", "Rappeler", "client"}) {
        // In turn: a byte that UTF-8 never uses, an overlong form of the slash, an encoded
        // surrogate, and a three-byte character missing its last byte.
        for (std::string bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "a\xE2\x82"}) {
            std::string file = written;
            // The quotes are part of the search, so only a complete string matches, and at + 1
            // then replaces its content while leaving the quotes in place.
            auto at = file.find('"' + text + '"');
            ASSERT_NE(at, std::string::npos) << text;
            file.replace(at + 1, text.size(), bad);
            EXPECT_THROW(decode<Call>(file), DecodingError) << text;
            // This holds for "Bonjour" too, which lies in the transcript: bad bytes there reject
            // the call at once instead of waiting for the transcript to be read.
            EXPECT_THROW(storedCall(file), DecodingError) << text;
        }
    }
    // A NUL in a name is valid JSON text, and comes back as it was.
    call.contact = std::string("Mme\0Durand", 10);
    // The length of 10 counts three letters, the NUL and six more letters. Without it the string
    // would stop at "Mme".
    EXPECT_EQ(decode<Call>(encode(call)), call);
}

TEST(RecordsJson, WholeNumbersWrittenAsRealsRead) {
    struct Case {
        const char* number;
        // Without a value here, both readings must refuse the number.
        std::optional<std::int64_t> read;
    };
    // A real is accepted when it is whole and fits in 64 bits. The limits lie between neighbouring
    // doubles: 2^63 - 1024 fits, while the next one up, 2^63, does not. Below, -2^63 fits and the
    // next one down, -2^63 - 2048, does not. Rounding the largest integer to a double gives 2^63,
    // so a plain comparison with it would let one value too many through.
    const Case cases[] = {
        {"1200.0", 1200},
        {"1.2e3", 1200},
        {"-0.0", 0},
        {"-9223372036854775808.0", INT64_MIN},
        {"9223372036854774784.0", 9223372036854774784},  // the largest double below 2^63
        {"1200.5", std::nullopt},
        {"1e-3", std::nullopt},
        {"9223372036854775808.0", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"-9223372036854777856.0", std::nullopt},
        {"1e300", std::nullopt},
        {"123456789012345678901234567890", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string file = minimalCallFile().dump();
        std::string field = "\"durationMs\":";
        auto at = file.find(field) + field.size();
        // The number is replaced in the text, up to the next comma or brace. Going through a JSON
        // value would write it again in the library's own spelling.
        file.replace(at, file.find_first_of(",}", at) - at, c.number);
        if (c.read) {
            EXPECT_EQ(decode<Call>(file).durationMs, *c.read) << c.number;
            EXPECT_EQ(storedCall(file).durationMs, *c.read) << c.number;
        } else {
            EXPECT_THROW(decode<Call>(file), DecodingError) << c.number;
            EXPECT_THROW(storedCall(file), DecodingError) << c.number;
        }
    }
    // The same rule applies inside segments and in the lists of preuves, not just to the duration.
    auto transcript = decode<Transcript>(
        R"({"segments":[{"id":1.0,"side":"closer","startMs":0.0,"endMs":1200.0,"text":"Bonjour"}],"missing":[]})");
    EXPECT_EQ(transcript.segments.at(0).endMs, 1200);
    EXPECT_EQ(decode<Insights>(R"({"resume":"r","besoins":[{"observation":"o","conseil":"c","preuves":[3.0]}],
                                   "objections":[],"engagements":[],"points_forts":[],"coaching":[]})")
                  .besoins.at(0)
                  .preuves,
              std::vector<std::int64_t>{3});
}

TEST(RecordsJson, ExtremeIntegersOfTheRangeStillRead) {
    json file = minimalCallFile();
    // A negative duration reads as well: the decoder checks that the number fits, not that it
    // makes sense.
    file["durationMs"] = INT64_MIN;
    file["offsets"] = {{"client", INT64_MAX}};
    Call call = decode<Call>(file.dump());
    EXPECT_EQ(call.durationMs, INT64_MIN);
    EXPECT_EQ(call.offsets.at("client"), INT64_MAX);
}

TEST(RecordsJson, SettingsNeedBothKeys) {
    EXPECT_EQ(decode<ServerConfig>(R"({"endpoint":"https://a.fr","token":"t"})"), (ServerConfig{"https://a.fr", "t"}));
    // The token is required even if the endpoint is usable, which is why start-up falls back to
    // the defaults for such a file.
    EXPECT_THROW(decode<ServerConfig>(R"({"endpoint":"https://a.fr"})"), DecodingError);
}

TEST(RecordsJson, IsoDatesForThePageAndTheExport) {
    auto page = toJson(sampleCall(), DateForm::iso8601);
    // In this form the date is text instead of a number, and the quarter of a second in the sample
    // is dropped.
    EXPECT_EQ(page["startedAt"], "2025-02-23T10:40:00Z");
    // Half a second before 2001 rounds down to 23:59:59. Cutting towards zero would give midnight,
    // a moment that had not yet come.
    EXPECT_EQ(iso8601(dateFromReferenceSeconds(-0.5)), "2000-12-31T23:59:59Z");
}

}  // namespace
}  // namespace recorder
