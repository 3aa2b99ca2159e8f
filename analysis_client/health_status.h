#pragma once

#include <map>
#include <string>
#include <string_view>

#include "model/records_json.h"

namespace recorder {

// The answer to "/health": a JSON object whose every member is a boolean.
// Only its form is checked; an empty object is a healthy server.
struct HealthStatus {
    std::map<std::string, bool> members;
};

// Throws DecodingError, worded like the records' own reading errors.
template <> HealthStatus decode<HealthStatus>(std::string_view json);

}  // namespace recorder
