#include "tarlo/store/stored_session.h"

#include <algorithm>

#include "core/json_read.h"
#include "store/longest_lifetime.h"
#include "store/stored_session_json.h"
#include "tarlo/core/json.h"

namespace tarlo {

namespace {

constexpr std::int64_t kFormatVersion = 1;

}  // namespace

StoredSession::StoredSession(TarloAuthToken token, Clock::time_point issuedAt,
                             std::optional<TarloUser> account)
    : token_(std::move(token)), issuedAt_(issuedAt), account_(std::move(account)) {
    if (account_) {
        account_->setAccessTokenInfo(std::nullopt);
    }
}

double StoredSession::remainingSeconds(Clock::time_point now) const {
    const double stated = token_.expiresIn();
    if (!(stated > 0)) {
        return 0;
    }
    // Bounded before any arithmetic: the result always converts to whole seconds or to the
    // clock's duration.
    const double lifetime = std::min(stated, detail::kLongestLifetimeSeconds);
    // In floating point: the two instants may be any the clock holds. An issue time ahead of
    // the clock (a clock stepped back since) makes the token as young as can be, never older.
    using Seconds = std::chrono::duration<double>;
    const double age =
        Seconds(now.time_since_epoch()).count() - Seconds(issuedAt_.time_since_epoch()).count();
    const double remaining = lifetime - std::max(age, 0.0);
    return remaining > 0 ? remaining : 0;
}

std::optional<std::string> StoredSession::toJSON() const {
    std::string out;
    JSONWriter writer(out);
    writer.beginObject();
    writer.field("version", kFormatVersion);
    writer.key("token");
    token_.encode(writer);
    writer.field("issued_at_ms",
                 static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               issuedAt_.time_since_epoch())
                                               .count()));
    if (account_) {
        writer.key("account");
        account_->encode(writer);
    }
    writer.endObject();
    if (!writer.ok()) {
        return std::nullopt;
    }
    return out;
}

std::optional<StoredSession> StoredSession::fromJSON(std::string_view text) {
    auto json = parseJSON(text);
    if (!json) {
        return std::nullopt;
    }
    return detail::decodeStoredSession(*json);
}

std::optional<StoredSession> detail::decodeStoredSession(const nlohmann::json& json) {
    using Clock = StoredSession::Clock;
    if (!json.is_object() || detail::int64Member(json, "version") != kFormatVersion) {
        return std::nullopt;
    }
    const auto* tokenJSON = detail::member(json, "token");
    auto issuedAtMs = detail::int64Member(json, "issued_at_ms");
    if (tokenJSON == nullptr || !issuedAtMs || *issuedAtMs < 0) {
        return std::nullopt;
    }
    auto token = TarloAuthToken::decode(*tokenJSON);
    if (!token) {
        return std::nullopt;
    }
    std::optional<TarloUser> account;
    if (const auto* accountJSON = detail::member(json, "account")) {
        account = TarloUser::decode(*accountJSON);
        if (!account) {
            return std::nullopt;
        }
    }
    // The clock counts nanoseconds in 64 bits: an issue time from 1970 to about 2109 converts
    // without overflow; anything else is not a time this library wrote.
    constexpr std::int64_t kLimit = std::int64_t{1} << 42;
    if (*issuedAtMs < 0 || *issuedAtMs > kLimit) {
        return std::nullopt;
    }
    Clock::time_point issuedAt{
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(*issuedAtMs))};
    return StoredSession(std::move(*token), issuedAt, std::move(account));
}

}  // namespace tarlo
