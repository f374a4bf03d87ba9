/*
 * Reads a PrepareReponse, requiring a non-empty request_id within maximumRequestIdLength.
 */
#include "tarlo/records/prepare_reponse.h"

#include <cmath>

#include "core/json_read.h"

namespace tarlo {

std::optional<PrepareReponse> PrepareReponse::decode(const nlohmann::json& json) {
    const auto* requestId = detail::textMember(json, "request_id");
    auto expiresIn = detail::doubleMember(json, "expires_in");
    // expires_in of 0 passes, while -0.5, NaN or infinity make decode return nullopt.
    if (requestId == nullptr || requestId->empty() || requestId->size() > maximumRequestIdLength ||
        !expiresIn || !std::isfinite(*expiresIn) || *expiresIn < 0) {
        return std::nullopt;
    }
    return PrepareReponse(*requestId, *expiresIn);
}

}  // namespace tarlo
