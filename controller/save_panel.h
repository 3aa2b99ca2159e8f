#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "async/task.h"

namespace recorder {

// Asks the user where to save a JSON file; nothing when they cancel.
class SavePanel {
public:
    virtual ~SavePanel() = default;
    virtual Task<std::optional<std::filesystem::path>> choose(std::string suggestedName) = 0;
};

}  // namespace recorder
