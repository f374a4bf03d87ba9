/*
 * Makes HS256 JSON Web Tokens. The header text is built and base64url-encoded once, then reused.
 * Each token is that header, a dot, the base64url payload JSON, a dot, and the base64url HMAC
 * computed with the secret over the first two parts. Every failure gives an empty string instead
 * of a token: an empty secret, a payload that will not write, a payload that is not UTF-8, or an
 * HMAC that fails.
 */
#include "tarlo/sign/jwt.h"

#include "core/json_read.h"
#include "sign/url_safe_base64.h"
#include "tarlo/core/json_value.h"
#include "tarlo/platform/hmac.h"
#include "tarlo/platform/hmac_key_cache.h"
#include "tarlo/sign/hash_form_v1.h"

namespace tarlo {

namespace {

// A view of the string's own bytes with no copy; it is valid only while `text` lives unchanged.
platform::ByteView bytesOf(std::string_view text) {
    return platform::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The encoded header, the same for every token.
const std::string& encodedHeader() {
    // Never destroyed: a completion may sign on a library thread while the process exits.
    static const std::string& encoded = *new std::string([] {
        std::string json;
        JSONWriter writer(json);
        JWTHeader("HS256", "JWT").encode(writer);
        std::string text;
        detail::appendURLSafeBase64(text, bytesOf(json));
        return text;
    }());
    return encoded;
}

std::string signedToken(std::string_view secret, platform::ByteView payloadJSON) {
    if (secret.empty()) {
        return {};  // a token keyed with nothing would prove nothing
    }
    const std::string& header = encodedHeader();
    std::string token;
    // Sized from the header, the payload's base64 length rounded up to whole groups of four, two
    // dots and the signature, so the appends below need not grow the string.
    token.reserve(header.size() + 1 + (payloadJSON.size() + 2) / 3 * 4 + 1 + 44 + 1);
    token.append(header);
    token.push_back('.');
    detail::appendURLSafeBase64(token, payloadJSON);

    // The MAC covers exactly "header.payload", the text built so far, before the second dot is
    // added.
    auto signature = platform::HMACKeyCache::authenticationCode(bytesOf(secret), bytesOf(token));
    // A failed HMAC gives no token at all rather than an unsigned one.
    if (!signature) {
        return {};
    }
    token.push_back('.');
    detail::appendURLSafeBase64(token, *signature);
    return token;
}

// About the size of the form's JSON (exact when nothing needs escaping), so that writing it
// grows the text once.
std::size_t payloadSizeHint(const HashFormV1& form) {
    std::size_t size = 64 + form.address().size() + form.type().size() * 2;
    for (const auto& entry : form.hashData()) {
        size += 12 + (entry.hash ? entry.hash->size() : 0);
        if (entry.message) {
            size += 14;
            for (const auto& message : *entry.message) {
                size += message ? 32 + message->type().size() + message->value().size() +
                                      message->name().size()
                                : 5;
            }
        }
    }
    for (const auto* list : {&form.theme(), &form.memo()}) {
        if (*list) {
            size += 10;
            for (const auto& text : **list) {
                size += 3 + (text ? text->size() : 4);
            }
        }
    }
    return size;
}

}  // namespace

// Both "alg" and "typ" must be strings; their values are not checked here.
std::optional<JWTHeader> JWTHeader::decode(const nlohmann::json& json) {
    const auto* alg = detail::stringMember(json, "alg");
    const auto* typ = detail::stringMember(json, "typ");
    if (alg == nullptr || typ == nullptr) {
        return std::nullopt;
    }
    return JWTHeader(*alg, *typ);
}

void JWTHeader::encode(JSONWriter& writer) const {
    writer.beginObject();
    writer.field("alg", alg_);
    writer.field("typ", typ_);
    writer.endObject();
}

// The form is written into a buffer sized by `payloadSizeHint`; a writer error gives an empty
// result.
std::string JWTUtils::makeJWT(std::string_view secret, const HashFormV1& payload) {
    std::string json;
    json.reserve(payloadSizeHint(payload));
    JSONWriter writer(json);
    payload.encode(writer);
    if (!writer.ok()) {
        return {};
    }
    return signedToken(secret, bytesOf(json));
}

std::string JWTUtils::makeJWTWithPayloadJSON(std::string_view secret,
                                             std::string_view payloadJSON) {
    // Only UTF-8 validity is checked: the text is signed as given, whether or not it is
    // well-formed JSON.
    if (!isValidUTF8(payloadJSON)) {
        return {};
    }
    return signedToken(secret, bytesOf(payloadJSON));
}

template class JSONRepresentable<JWTHeader>;

}  // namespace tarlo
