#pragma once

#include "controller/keyring.h"

namespace recorder {

// The keyring through libsecret and the Secret Service (GNOME Keyring, KWallet). The token is a
// password of this application's schema with the endpoint as its attribute.
class LibsecretKeyring final : public Keyring {
public:
    std::optional<std::string> token(const std::string& endpoint) override;
    void storeToken(const std::string& endpoint, const std::string& token) override;
    void forgetToken(const std::string& endpoint) override;
};

}  // namespace recorder
