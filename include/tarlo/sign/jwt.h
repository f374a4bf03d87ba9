// Signed tokens (JWT, compact JWS serialisation, HS256) for sign forms.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarlo/core/json.h"
#include "tarlo/export.h"
#include "tarlo/platform/data.h"

namespace tarlo {

class HashFormV1;

/// The token header. A plain value. JSON form: {"alg","typ"} in that order, both strings.
class TARLO_EXPORT JWTHeader : public JSONRepresentable<JWTHeader> {
public:
    /// A header of the algorithm `alg` and the type `typ` (the library's tokens: "HS256", "JWT").
    JWTHeader(std::string alg, std::string typ) : alg_(std::move(alg)), typ_(std::move(typ)) {}

    /// The signing algorithm, "alg".
    const std::string& alg() const { return alg_; }
    /// The token type, "typ".
    const std::string& typ() const { return typ_; }

    /// Reads "alg" and "typ", both required strings.
    static std::optional<JWTHeader> decode(const nlohmann::json& json);
    /// Writes the JSON form above.
    void encode(JSONWriter& writer) const;

private:
    std::string alg_;
    std::string typ_;
};

/// The issued-at time of a token payload.
using JWTTime = std::chrono::system_clock::time_point;

/// What every token payload offers: written with `encode(JSONWriter&)`, read with a static
/// `decode`, and an issued-at time `iat()`.
template <class Payload>
concept JWTPayloadClaims = requires(const Payload& payload, JSONWriter& writer,
                                    const nlohmann::json& json) {
    payload.encode(writer);
    Payload::decode(json);
    { payload.iat() } -> std::convertible_to<std::optional<JWTTime>>;
};

/// Base of a payload that takes the default issued-at time: always absent. A payload whose JSON
/// form has an "iat" key writes it itself.
struct JWTPayloadClaimsDefaults {
    /// Always absent: such a payload has no "iat".
    std::optional<JWTTime> iat() const { return std::nullopt; }
};

/// The token maker. Has no state of its own.
class TARLO_EXPORT JWTUtils {
public:
    JWTUtils() = default;

    /// The HS256 token of the sign form, keyed with the UTF-8 bytes of `secret` (any length but
    /// zero): base64url (no padding) of the header {"alg":"HS256","typ":"JWT"}, ".", base64url
    /// of the form's JSON as the library's writer makes it, ".", base64url of the HMAC-SHA256 of
    /// the first two parts. Reads no clock: the same secret and form always give the same
    /// token.
    ///
    /// The text is empty, and no token is made, when `secret` is empty (a token keyed with
    /// nothing proves nothing), when a text of the payload is not valid UTF-8 (a form built by
    /// HashFormV1::make never has one), or when the platform's HMAC facility fails.
    ///
    /// Any thread may call it. For speed the keyed HMAC contexts are kept for reuse
    /// (platform::HMACKeyCache); setting TarloApp's jwtSigningKey wipes them all.
    static std::string makeJWT(std::string_view secret, const HashFormV1& payload);

    /// The same for any payload that fulfils JWTPayloadClaims.
    template <JWTPayloadClaims Payload>
    static std::string makeJWT(std::string_view secret, const Payload& payload) {
        std::string json;
        JSONWriter writer(json);
        payload.encode(writer);
        if (!writer.ok()) {
            return {};
        }
        return makeJWTWithPayloadJSON(secret, json);
    }

    /// The token for payload JSON bytes that are already written; empty, as above, for an empty
    /// secret or bytes that are not valid UTF-8.
    static std::string makeJWTWithPayloadJSON(std::string_view secret,
                                              std::string_view payloadJSON);
};

/// Base64url of the bytes without padding (RFC 4648 section 5): standard base64 with "+" turned
/// into "-", "/" into "_" and every "=" removed. Empty bytes give the empty text.
TARLO_EXPORT std::string urlSafeBase64EncodedString(std::span<const std::uint8_t> bytes);
inline std::string urlSafeBase64EncodedString(const Data& bytes) {
    return urlSafeBase64EncodedString(std::span<const std::uint8_t>(bytes));
}

}  // namespace tarlo
