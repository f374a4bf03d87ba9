#include "tarlo/records/prepare_reponse.h"

#include "core/json_read.h"

namespace tarlo {

std::optional<PrepareReponse> PrepareReponse::decode(const nlohmann::json& json) {
    const auto* requestId = detail::stringMember(json, "request_id");
    auto expiresIn = detail::doubleMember(json, "expires_in");
    if (requestId == nullptr || !expiresIn) {
        return std::nullopt;
    }
    return PrepareReponse(*requestId, *expiresIn);
}

}  // namespace tarlo
