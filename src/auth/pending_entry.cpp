/*
 * Writes and reads the journal file of one pending round trip as a single JSON object.
 * encodePendingEntry builds the text member by member and refuses entries whose lifetime or ids
 * are unusable or whose text passes kPendingEntryLimit. decodePendingEntry checks the same rules
 * back, plus the version and the bundle identifier, and reports the first failed check in `why`.
 * expiredAt compares the stored registration time and lifetime against a given clock.
 */
#include "auth/pending_entry.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/json_read.h"
#include "store/longest_lifetime.h"
#include "tarlo/core/json.h"

namespace tarlo::detail {

namespace {

constexpr int kVersion = 1;

// The key is written unescaped, so it must be a plain literal. A false return leaves `out` half
// written, and the caller then drops the whole text. Text holding a NUL is refused before
// escaping.
bool appendMember(std::string& out, std::string_view key, std::string_view text) {
    out += ",\"";
    out += key;
    out += "\":";
    return text.find('\0') == std::string_view::npos && JSONWriter::appendEscaped(out, text);
}

}  // namespace

bool PendingEntry::expiredAt(std::int64_t now) const {
    // A lifetime of 0, meaning unknown, never expires here.
    if (expiresIn <= 0) {
        return false;
    }
    // In floating point: createdAt may be any stored number.
    return static_cast<double>(now) >= static_cast<double>(createdAt) + expiresIn;
}

std::optional<std::string> encodePendingEntry(const PendingEntry& entry) {
    if (!std::isfinite(entry.expiresIn) || entry.expiresIn < 0 ||
        entry.expiresIn > kLongestLifetimeSeconds || entry.requestId.empty() ||
        entry.clientId.empty()) {
        return std::nullopt;
    }
    // The version comes first, and each member after it brings its own leading comma, so the
    // object never ends in a stray comma.
    std::string out = "{\"version\":" + std::to_string(kVersion);
    bool ok = appendMember(out, "bundle_id", entry.bundleId) &&
              appendMember(out, "request_id", entry.requestId) &&
              appendMember(out, "kind", entry.kind == App2AppAuthType::auth ? "login" : "sign") &&
              appendMember(out, "client_id", entry.clientId) &&
              appendMember(out, "redirect_uri", entry.redirectURI);
    if (!ok) {
        return std::nullopt;
    }
    char number[64];
    // %.17g keeps enough digits for the double to read back unchanged. For example, 300 prints as
    // "300" and 0.1 as "0.10000000000000001".
    std::snprintf(number, sizeof number, "%.17g", entry.expiresIn);
    out +=
        ",\"created_at\":" + std::to_string(entry.createdAt) + ",\"expires_in\":" + number + "}\n";
    // The limit applies to the finished text, the same size the reader accepts, so any entry
    // written can be read back.
    if (out.size() > kPendingEntryLimit) {
        return std::nullopt;
    }
    return out;
}

std::optional<PendingEntry> decodePendingEntry(std::string_view bytes, std::string_view bundleId,
                                               std::string* why) {
    // `why` is dereferenced on every failure, so it must not be null; on success it is left
    // untouched.
    auto fail = [&](std::string reason) -> std::optional<PendingEntry> {
        *why = std::move(reason);
        return std::nullopt;
    };
    if (bytes.size() > kPendingEntryLimit) {
        return fail("is larger than " + std::to_string(kPendingEntryLimit) + " bytes");
    }
    auto json = parseJSON(bytes);
    if (!json || !json->is_object()) {
        return fail("is not a JSON object (truncated or damaged)");
    }
    const auto* version = member(*json, "version");
    if (version == nullptr || asInt64(*version) != kVersion) {
        return fail("is not a journal entry this library reads (unknown version)");
    }
    const auto* bundle = textMember(*json, "bundle_id");
    // An exact comparison, case included: a journal found for one bundle is not read as another's.
    if (bundle == nullptr || *bundle != bundleId) {
        return fail("belongs to another bundle identifier");
    }
    PendingEntry entry;
    entry.bundleId = *bundle;
    const auto* requestId = textMember(*json, "request_id");
    const auto* kind = textMember(*json, "kind");
    const auto* clientId = textMember(*json, "client_id");
    const auto* redirectURI = textMember(*json, "redirect_uri");
    if (requestId == nullptr || requestId->empty() || clientId == nullptr || clientId->empty() ||
        redirectURI == nullptr || kind == nullptr || (*kind != "login" && *kind != "sign")) {
        return fail("lacks the request id, kind, client id or redirect URI");
    }
    entry.requestId = *requestId;
    // Only "login" and "sign" passed the check above, so anything but "login" is a signing.
    entry.kind = *kind == "login" ? App2AppAuthType::auth : App2AppAuthType::sign;
    entry.clientId = *clientId;
    entry.redirectURI = *redirectURI;
    const auto* createdAt = member(*json, "created_at");
    const auto* expiresIn = member(*json, "expires_in");
    // A missing member counts the same as one that gives no value.
    auto created = createdAt != nullptr ? asInt64(*createdAt) : std::nullopt;
    auto lifetime = expiresIn != nullptr ? asDouble(*expiresIn) : std::nullopt;
    // These are the same lifetime bounds as encodePendingEntry; 0 passes and means unknown.
    if (!created || !lifetime || !std::isfinite(*lifetime) || *lifetime < 0 ||
        *lifetime > kLongestLifetimeSeconds) {
        return fail("lacks a usable time or lifetime");
    }
    entry.createdAt = *created;
    entry.expiresIn = *lifetime;
    return entry;
}

}  // namespace tarlo::detail
