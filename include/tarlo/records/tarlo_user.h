// The logged-in account as the wallet service's account endpoint answers it.
#pragma once

#include <optional>
#include <string>

#include "tarlo/core/json.h"
#include "tarlo/export.h"
#include "tarlo/records/tarlo_auth_token.h"

namespace tarlo {

/// A plain value. Its JSON form is {"userid","address","sub"}; `accessTokenInfo` is never read
/// from or written to JSON.
class TARLO_EXPORT TarloUser : public JSONRepresentable<TarloUser> {
public:
    /// An account, with the token it was read with when there is one.
    TarloUser(std::string userId, std::string address, std::string sub,
              std::optional<TarloAuthToken> accessTokenInfo = std::nullopt);

    /// The account's user id, "userid".
    const std::string& userId() const { return userId_; }
    /// The account's wallet address.
    const std::string& address() const { return address_; }
    /// The subject, "sub".
    const std::string& sub() const { return sub_; }
    /// The token with which the account was read; absent in a record read from JSON.
    const std::optional<TarloAuthToken>& accessTokenInfo() const { return accessTokenInfo_; }
    /// Replaces the token with which the account was read.
    void setAccessTokenInfo(std::optional<TarloAuthToken> token) {
        accessTokenInfo_ = std::move(token);
    }

    /// Reads "userid", "address", "sub" (all required strings, none holding a NUL character,
    /// which no C string could carry); other keys are ignored.
    static std::optional<TarloUser> decode(const nlohmann::json& json);
    /// Writes the JSON form above.
    void encode(JSONWriter& writer) const;

private:
    std::string userId_;
    std::string address_;
    std::string sub_;
    std::optional<TarloAuthToken> accessTokenInfo_;
};

}  // namespace tarlo
