#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analysis_server/seller_file.h"

namespace recorder {

// Who holds a bearer token: the seller who runs the server on their own
// computer (the token file the application reads), or one of the team's sellers.
class Access {
public:
    // The name the log gives the holder of the local token.
    static constexpr const char* localHolder = "poste local";

    Access(std::string localToken, SellerFile* sellers) : localToken_(std::move(localToken)), sellers_(sellers) {}

    // The holder's name, or nothing for an unknown or revoked token.
    std::optional<std::string> holder(std::string_view token);

private:
    std::string localToken_;
    SellerFile* sellers_;
};

}  // namespace recorder
