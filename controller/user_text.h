#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace recorder {

// Orders names as a file browser does, under the user's locale: letter case
// ignored, runs of digits by their numeric value ("App 9" before "App 10").
bool namesInOrder(std::string_view a, std::string_view b);

// Whether text contains part, compared without regard to letter case.
bool containsIgnoringCase(std::string_view text, std::string_view part);

// The words of text, each without letter case or accents ("Très CHER." → "tres", "cher"), for
// matching words as a reader would.
std::vector<std::string> foldedWords(std::string_view text);

// The first count user-perceived characters of text (grapheme clusters, not bytes).
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace recorder
