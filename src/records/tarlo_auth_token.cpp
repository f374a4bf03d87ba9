/*
 * Holds an access token, refresh token, expires_in lifetime and token type, and converts them to
 * and from a flat JSON object with those four keys.
 */
#include "tarlo/records/tarlo_auth_token.h"

#include "core/json_read.h"
#include "tarlo/core/json_value.h"

namespace tarlo {

TarloAuthToken::TarloAuthToken(std::string accessToken, std::string refreshToken, double expiresIn,
                               std::string tokenType)
    : accessToken_(std::move(accessToken)),
      refreshToken_(std::move(refreshToken)),
      expiresIn_(expiresIn),
      tokenType_(std::move(tokenType)) {}

// All four members are required and any missing one gives nullopt. This code adds no range check
// on expires_in, unlike PrepareReponse.
std::optional<TarloAuthToken> TarloAuthToken::decode(const nlohmann::json& json) {
    const auto* accessToken = detail::textMember(json, "access_token");
    auto expiresIn = detail::doubleMember(json, "expires_in");
    const auto* tokenType = detail::textMember(json, "token_type");
    const auto* refreshToken = detail::textMember(json, "refresh_token");
    if (accessToken == nullptr || !expiresIn || tokenType == nullptr || refreshToken == nullptr) {
        return std::nullopt;
    }
    // The constructor takes the refresh token before expiresIn, an order that differs from the
    // JSON members.
    return TarloAuthToken(*accessToken, *refreshToken, *expiresIn, *tokenType);
}

// Writes the same keys decode reads, so an encoded token decodes back to equal fields.
void TarloAuthToken::encode(JSONWriter& writer) const {
    writer.beginObject();
    writer.field("access_token", accessToken_);
    writer.field("expires_in", expiresIn_);
    writer.field("token_type", tokenType_);
    writer.field("refresh_token", refreshToken_);
    writer.endObject();
}

template class JSONRepresentable<TarloAuthToken>;

}  // namespace tarlo
