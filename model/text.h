#pragma once

#include <string>
#include <string_view>

namespace recorder {

// Removes Unicode white space and line breaks from both ends of UTF-8 text.
std::string_view trimWhitespace(std::string_view text);

}  // namespace recorder
