// What a token store keeps of a login: the token, when it was issued, and the account.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tarlo/export.h"
#include "tarlo/records/tarlo_auth_token.h"
#include "tarlo/records/tarlo_user.h"

namespace tarlo {

/// A plain value: the token record as the token endpoint answered it, the moment the library
/// received it, and the account as the account endpoint answered it (when it was read with this
/// token). Nothing else is kept: no request id, no signing key.
class TARLO_EXPORT StoredSession {
public:
    /// The clock of issue times: the system's, which survives a restart.
    using Clock = std::chrono::system_clock;

    /// `account` is kept without its accessTokenInfo.
    StoredSession(TarloAuthToken token, Clock::time_point issuedAt,
                  std::optional<TarloUser> account = std::nullopt);

    /// The login's token.
    const TarloAuthToken& token() const { return token_; }
    /// When the token was issued.
    Clock::time_point issuedAt() const { return issuedAt_; }
    /// The account, its accessTokenInfo absent.
    const std::optional<TarloUser>& account() const { return account_; }

    /// Seconds the token is still valid at `now`: issue time + expires_in - now, never more
    /// than a year and a day (366 days, for an expires_in beyond it, however large) and zero once
    /// expired; also zero for an expires_in that is not a positive number. An issue time after
    /// `now` (the clock was stepped back since) counts as `now`: the whole lifetime remains,
    /// and the login is not taken for expired.
    double remainingSeconds(Clock::time_point now = Clock::now()) const;
    /// Whether nothing of the token's lifetime remains at `now` (remainingSeconds() is zero).
    bool isExpired(Clock::time_point now = Clock::now()) const {
        return !(remainingSeconds(now) > 0);
    }

    /// The stored form, compact JSON:
    /// `{"version":1,"token":{<the token's JSON>},"issued_at_ms":<Unix time in ms>,`
    /// `"account":{<the account's JSON>}}` ("account" only when there is one).
    /// No value when the token cannot be written (an expires_in that is not finite).
    std::optional<std::string> toJSON() const;
    /// Reads the stored form; every key above is checked strictly (version 1, the records as
    /// their readers require, a non-negative integral issue time). Other keys are ignored.
    static std::optional<StoredSession> fromJSON(std::string_view text);

private:
    TarloAuthToken token_;
    Clock::time_point issuedAt_;
    std::optional<TarloUser> account_;
};

}  // namespace tarlo
