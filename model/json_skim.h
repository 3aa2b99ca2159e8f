#pragma once

#include <string_view>
#include <vector>

namespace recorder {

// One member of a JSON object, as written.
struct JsonMember {
    std::string_view key;       // between its quotes, escapes left as they are
    std::string_view value;
    std::string_view text;      // from the key's opening quote to the value's end
};

// Cuts the text of one JSON object into its members without reading their values: strings are
// stepped over and brackets matched, far faster than a parser builds its index of every value.
// False when the text is not one object with only spaces around it, as far as that tells: a string
// that does not close, brackets that do not match, nesting beyond 1,024 levels (the object's own
// included), anything else between the members. What the values hold is not checked.
bool skimObject(std::string_view text, std::vector<JsonMember>& members);

}  // namespace recorder
