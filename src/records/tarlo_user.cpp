/*
 * Holds a user's userid, address and sub, plus optional token info, and converts the three text
 * fields to and from JSON.
 */
#include "tarlo/records/tarlo_user.h"

#include "core/json_read.h"
#include "tarlo/core/json_value.h"

namespace tarlo {

TarloUser::TarloUser(std::string userId, std::string address, std::string sub,
                     std::optional<TarloAuthToken> accessTokenInfo)
    : userId_(std::move(userId)),
      address_(std::move(address)),
      sub_(std::move(sub)),
      accessTokenInfo_(std::move(accessTokenInfo)) {}

std::optional<TarloUser> TarloUser::decode(const nlohmann::json& json) {
    const auto* userId = detail::textMember(json, "userid");
    const auto* address = detail::textMember(json, "address");
    const auto* sub = detail::textMember(json, "sub");
    if (userId == nullptr || address == nullptr || sub == nullptr) {
        return std::nullopt;
    }
    // The token argument is left at its default, as no token key is read.
    return TarloUser(*userId, *address, *sub);
}

// accessTokenInfo_ is not written, so encoding and then decoding a user drops its token info.
void TarloUser::encode(JSONWriter& writer) const {
    writer.beginObject();
    writer.field("userid", userId_);
    writer.field("address", address_);
    writer.field("sub", sub_);
    writer.endObject();
}

template class JSONRepresentable<TarloUser>;

}  // namespace tarlo
