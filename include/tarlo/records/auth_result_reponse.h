// The answer of the result endpoint: what became of a registered login or sign request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarlo/core/json.h"
#include "tarlo/export.h"

namespace tarlo {

/// The state of a round trip as the wallet service reports it.
enum class AuthResultStatus { confirm, prepare, pending, unknown };

/// The status for one of the texts "confirm", "prepare", "pending", "unknown" (exact match);
/// no value for any other text.
TARLO_EXPORT std::optional<AuthResultStatus> authResultStatusFromRawValue(std::string_view text);
TARLO_EXPORT std::string_view rawValue(AuthResultStatus status);

/// A plain value, made only by reading JSON.
class TARLO_EXPORT AuthResultReponse : public JSONRepresentable<AuthResultReponse> {
public:
    /// The id the wallet service gave the request.
    const std::string& requestId() const { return requestId_; }
    /// Where the request stands.
    AuthResultStatus status() const { return status_; }
    /// The wallet's answer as text: a login's authorization code, or a signing's result.
    const std::optional<std::string>& result() const { return result_; }

    /// `result` parsed as JSON: after reading, absent, an array of strings, or an object.
    /// A host may replace it with any value.
    const std::optional<nlohmann::json>& resultObject() const;
    /// Replaces the result object (any JSON value, or none).
    void setResultObject(std::optional<nlohmann::json> value);
    /// The result object as a list of texts, when it is an array of strings.
    std::optional<std::vector<std::string>> resultObjectStrings() const;

    /// Reads "request_id" (required string) and "status" (required, one of the four texts).
    /// "result" is lenient: missing, null or not a string gives no result and no result object;
    /// a string is kept and also parsed as JSON into the result object (array of strings or
    /// object; anything else, a text nested deeper than kMaximumJSONDepth among them, gives no
    /// result object). Texts holding a NUL character (which no C string could carry) fail the
    /// reading, "result" included.
    static std::optional<AuthResultReponse> decode(const nlohmann::json& json);
    /// Writes "request_id", "status" and, when present, "result"; never the result object.
    void encode(JSONWriter& writer) const;

private:
    AuthResultReponse(std::string requestId, AuthResultStatus status,
                      std::optional<std::string> result);
    std::string requestId_;
    AuthResultStatus status_;
    std::optional<std::string> result_;
    // Held out of line so that this header needs only the declaration of nlohmann::json. Never
    // changed in place: a copy of the record shares it until one of them sets a new one.
    std::shared_ptr<const std::optional<nlohmann::json>> resultObject_;
};

/// The compact result handed to flag-form callers: {"requestId": ..., "result": [texts]}.
class TARLO_EXPORT AuthResultObjectiveC : public JSONRepresentable<AuthResultObjectiveC> {
public:
    /// A result of the request `requestId` with its texts.
    AuthResultObjectiveC(std::string requestId, std::vector<std::string> result)
        : requestId_(std::move(requestId)), result_(std::move(result)) {}

    /// The id the wallet service gave the request.
    const std::string& requestId() const { return requestId_; }
    /// The result's texts (a signing's signatures).
    const std::vector<std::string>& result() const { return result_; }

    /// Reads "requestId" (string) and "result" (array of strings), both required.
    static std::optional<AuthResultObjectiveC> decode(const nlohmann::json& json);
    /// Writes the JSON form above.
    void encode(JSONWriter& writer) const;

private:
    std::string requestId_;
    std::vector<std::string> result_;
};

}  // namespace tarlo
