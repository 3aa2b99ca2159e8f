#pragma once

#include <optional>
#include <string>

namespace recorder {

// The desktop's keyring, where the analysis server's token is kept, one per endpoint.
// Each call throws PlatformError when no keyring answers (no Secret Service on the
// session, or a locked keyring the user refuses to unlock).
class Keyring {
public:
    virtual ~Keyring() = default;
    virtual std::optional<std::string> token(const std::string& endpoint) = 0;
    virtual void storeToken(const std::string& endpoint, const std::string& token) = 0;
    virtual void forgetToken(const std::string& endpoint) = 0;
};

}  // namespace recorder
