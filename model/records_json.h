#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "model/records.h"

namespace recorder {

// How a record's dates are written: seconds since 2001 in stored files and
// request bodies, ISO 8601 text for the page and the export.
enum class DateForm { referenceSeconds, iso8601 };

nlohmann::json toJson(const Transcript& transcript);
nlohmann::json toJson(const Insights& insights);
nlohmann::json toJson(const ServerConfig& config);
nlohmann::json toJson(const Call& call, DateForm dates = DateForm::referenceSeconds);

// Compact JSON text, as the files and request bodies carry it.
template <class Record>
std::string encode(const Record& record) {
    return toJson(record).dump();
}

// Strict reading: every required key present with the right type, integers in
// the 64-bit range, exact side and phase texts; unknown keys are ignored.
// Throws DecodingError.
template <class Record>
Record decode(std::string_view json);

template <> Call decode<Call>(std::string_view json);
template <> Transcript decode<Transcript>(std::string_view json);
template <> Insights decode<Insights>(std::string_view json);
template <> ServerConfig decode<ServerConfig>(std::string_view json);

// The history's reading of a call file followed by at least 64 spare bytes (capacity counts them), with
// the same rules for the call's own fields. Its transcript and insights are only stepped over: they keep
// their text (and so the bytes) until they are looked at, and count as absent if that text is not valid then.
Call decodeStoredCall(std::shared_ptr<const char[]> json, std::size_t length, std::size_t capacity);

}  // namespace recorder
