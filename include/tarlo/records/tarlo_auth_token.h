// The OAuth token that the wallet service's token endpoint answers with.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tarlo/core/json.h"
#include "tarlo/export.h"

namespace tarlo {

/// A plain value. Its JSON form is {"access_token","expires_in","token_type","refresh_token"}.
class TARLO_EXPORT TarloAuthToken : public JSONRepresentable<TarloAuthToken> {
public:
    /// A token of the given parts.
    TarloAuthToken(std::string accessToken, std::string refreshToken, double expiresIn,
                   std::string tokenType);

    /// The token that authorizes calls, sent as "Authorization: Bearer <token>".
    const std::string& accessToken() const { return accessToken_; }
    /// The token that gets a new access token.
    const std::string& refreshToken() const { return refreshToken_; }
    /// Lifetime in seconds, as the server stated it.
    double expiresIn() const { return expiresIn_; }
    /// The token's type, e.g. "Bearer".
    const std::string& tokenType() const { return tokenType_; }

    /// Reads the token from a JSON object: all four keys are required, "expires_in" a number
    /// (integers accepted), the others strings without a NUL character; other keys are ignored.
    /// No value on any failure.
    static std::optional<TarloAuthToken> decode(const nlohmann::json& json);
    /// Writes "access_token", "expires_in", "token_type", "refresh_token", in that order.
    void encode(JSONWriter& writer) const;

    /// Two tokens are equal exactly when their access tokens are equal.
    friend bool operator==(const TarloAuthToken& a, const TarloAuthToken& b) {
        return a.accessToken_ == b.accessToken_;
    }

private:
    std::string accessToken_;
    std::string refreshToken_;
    double expiresIn_;
    std::string tokenType_;
};

}  // namespace tarlo
