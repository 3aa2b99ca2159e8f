#pragma once

#include <optional>
#include <string>

namespace recorder {

// The user's small per-user choices that outlive the process.
class Preferences {
public:
    virtual ~Preferences() = default;
    virtual std::optional<std::string> text(const std::string& key) const = 0;
    virtual std::optional<bool> boolean(const std::string& key) const = 0;
    virtual void setText(const std::string& key, const std::string& value) = 0;
    virtual void setBoolean(const std::string& key, bool value) = 0;
};

}  // namespace recorder
