#include "analysis_server/access.h"

#include "analysis_server/access_token.h"
#include "analysis_server/seller_tokens.h"

namespace recorder {

std::optional<std::string> Access::holder(std::string_view token) {
    // Both are always looked at, so that the time taken does not tell which kind of token it was.
    const bool local = !localToken_.empty() && sameToken(token, localToken_);
    auto seller = sellers_ ? sellerHolding(sellers_->current(), token) : std::nullopt;
    if (local) return std::string(localHolder);
    return seller;
}

}  // namespace recorder
