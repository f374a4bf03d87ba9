/*
 * Builds and reads the token file's contents and name. The session JSON is wrapped with its key,
 * and the size limit is checked on both the writing and the reading side.
 */
#include "store/token_file.h"

#include "core/json_read.h"
#include "platform/sha256.h"
#include "store/stored_session_json.h"
#include "tarlo/core/json.h"

namespace tarlo::detail {

std::string tokenFileName(const TokenStoreKey& key) {
    // The NUL between the two ids keeps ("ab","c") and ("a","bc") from hashing alike.
    std::string material = key.clientId;
    material.push_back('\0');
    material += key.bundleId;
    const auto digest = platform::sha256(platform::ByteView(
        reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
    if (!digest) {
        // A failed digest gives an empty name, not a fallback one.
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "session-";
    // Only the first 16 digest bytes are used, each as two lowercase hex digits, for 32
    // characters.
    for (std::size_t i = 0; i < 16; ++i) {
        name.push_back(kHex[(*digest)[i] >> 4]);
        name.push_back(kHex[(*digest)[i] & 0xF]);
    }
    return name + ".json";
}

std::optional<std::string> writeTokenFile(const TokenStoreKey& key, const StoredSession& session) {
    auto sessionJSON = session.toJSON();
    if (!sessionJSON) {
        return std::nullopt;
    }
    std::string out = "{\"client_id\":";
    JSONWriter::appendEscaped(out, key.clientId);
    out += ",\"bundle_id\":";
    JSONWriter::appendEscaped(out, key.bundleId);
    out += ",\"session\":";
    out += *sessionJSON;
    out += "}\n";
    // Checked after the whole text is built, so a file that could be written is never too large to
    // read back.
    if (out.size() > kTokenFileLimit) {
        return std::nullopt;  // the reader would refuse it
    }
    return out;
}

TokenStoreResult<StoredSession> readTokenFile(std::string_view bytes, const TokenStoreKey& key) {
    auto corrupt = [](std::string why) {
        return TokenStoreError(TokenStoreErrorCode::corrupt, "the token file " + std::move(why));
    };
    if (bytes.size() > kTokenFileLimit) {
        return corrupt("is larger than " + std::to_string(kTokenFileLimit) + " bytes");
    }
    auto json = parseJSON(bytes);
    if (!json || !json->is_object()) {
        return corrupt("is not a JSON object (truncated or damaged)");
    }
    const auto* clientId = stringMember(*json, "client_id");
    const auto* bundleId = stringMember(*json, "bundle_id");
    if (clientId == nullptr || bundleId == nullptr) {
        return corrupt("does not say which client id and bundle id it belongs to");
    }
    // Both ids must match exactly; a file copied under another key's name is reported as corrupt
    // rather than loaded.
    if (*clientId != key.clientId || *bundleId != key.bundleId) {
        return corrupt("belongs to another client id or bundle id");
    }
    const auto* sessionJSON = member(*json, "session");
    // A missing "session" member and an unreadable one give the same error.
    auto session = sessionJSON != nullptr ? decodeStoredSession(*sessionJSON) : std::nullopt;
    if (!session) {
        return corrupt("holds no readable session");
    }
    return std::move(*session);
}

}  // namespace tarlo::detail
