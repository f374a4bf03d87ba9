/*
 * Maps AuthResultStatus to and from its wire text, and reads and writes two JSON records:
 * AuthResultReponse (request_id, status and an optional result text) and AuthResultObjectiveC
 * (requestId and an array of strings). The AuthResultReponse constructor parses the result text as
 * JSON and keeps the parsed value only when it is an object or an array of strings. resultObject
 * and resultObjectStrings read that kept value, and setResultObject replaces it. encode writes the
 * raw result text back, not the parsed value.
 */
#include "tarlo/records/auth_result_reponse.h"

#include <algorithm>

#include "core/json_read.h"
#include "tarlo/core/json_value.h"

namespace tarlo {

// Matches exactly and case-sensitively, so "Confirm" or " confirm" give nullopt, which decode
// treats as a failed record.
std::optional<AuthResultStatus> authResultStatusFromRawValue(std::string_view text) {
    if (text == "confirm")
        return AuthResultStatus::confirm;
    if (text == "prepare")
        return AuthResultStatus::prepare;
    if (text == "pending")
        return AuthResultStatus::pending;
    if (text == "unknown")
        return AuthResultStatus::unknown;
    return std::nullopt;
}

std::string_view rawValue(AuthResultStatus status) {
    switch (status) {
        case AuthResultStatus::confirm:
            return "confirm";
        case AuthResultStatus::prepare:
            return "prepare";
        case AuthResultStatus::pending:
            return "pending";
        case AuthResultStatus::unknown:
            return "unknown";
    }
    // Reached only when status holds a value outside the four enumerators, for example one made by
    // a cast; such a value encodes as "unknown".
    return "unknown";
}

namespace {

// An empty array passes, because all_of over no elements is true.
bool isArrayOfStrings(const nlohmann::json& value) {
    return value.is_array() &&
           std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_string(); });
}

}  // namespace

AuthResultReponse::AuthResultReponse(std::string requestId, AuthResultStatus status,
                                     std::optional<std::string> result)
    : requestId_(std::move(requestId)), status_(status), result_(std::move(result)) {
    // If the text does not parse, or parses to something else such as the number 5, resultObject_
    // stays null and resultObject() returns the empty optional.
    if (result_) {
        auto parsed = parseJSON(*result_);
        if (parsed && (isArrayOfStrings(*parsed) || parsed->is_object())) {
            // The pointer is to const, so copies of a record share one parsed value, and
            // setResultObject gives a new pointer to its own record only.
            resultObject_ =
                std::make_shared<const std::optional<nlohmann::json>>(std::move(*parsed));
        }
    }
}

const std::optional<nlohmann::json>& AuthResultReponse::resultObject() const {
    // The function-local static gives a reference that stays valid after the call when nothing was
    // parsed.
    static const std::optional<nlohmann::json> absent;
    return resultObject_ ? *resultObject_ : absent;
}

void AuthResultReponse::setResultObject(std::optional<nlohmann::json> value) {
    resultObject_ = std::make_shared<const std::optional<nlohmann::json>>(std::move(value));
}

// A result text of ["a","b"] gives {"a","b"}, while an object such as {"k":1} gives nullopt.
std::optional<std::vector<std::string>> AuthResultReponse::resultObjectStrings() const {
    const auto& object = resultObject();
    if (!object || !isArrayOfStrings(*object)) {
        return std::nullopt;
    }
    return object->get<std::vector<std::string>>();
}

std::optional<AuthResultReponse> AuthResultReponse::decode(const nlohmann::json& json) {
    const auto* requestId = detail::textMember(json, "request_id");
    if (requestId == nullptr) {
        return std::nullopt;
    }
    const auto* statusText = detail::stringMember(json, "status");
    if (statusText == nullptr) {
        return std::nullopt;
    }
    auto status = authResultStatusFromRawValue(*statusText);
    if (!status) {
        return std::nullopt;
    }
    // A null pointer here leaves the result absent instead of failing decode.
    const auto* result = detail::stringMember(json, "result");
    if (result != nullptr && result->find('\0') != std::string::npos) {
        // Not a missing or mistyped result but a text that no C string can carry whole.
        return std::nullopt;
    }
    return AuthResultReponse(
        *requestId, *status,
        result != nullptr ? std::optional<std::string>(*result) : std::nullopt);
}

// A value given through setResultObject is not written; only the result_ text passed at
// construction is.
void AuthResultReponse::encode(JSONWriter& writer) const {
    writer.beginObject();
    writer.field("request_id", requestId_);
    writer.field("status", rawValue(status_));
    if (result_) {
        writer.field("result", *result_);
    }
    writer.endObject();
}

// Unlike AuthResultReponse, the key is "requestId" and result is required; one non-string element
// rejects the whole record.
std::optional<AuthResultObjectiveC> AuthResultObjectiveC::decode(const nlohmann::json& json) {
    const auto* requestId = detail::stringMember(json, "requestId");
    const auto* result = detail::member(json, "result");
    if (requestId == nullptr || result == nullptr || !isArrayOfStrings(*result)) {
        return std::nullopt;
    }
    return AuthResultObjectiveC(*requestId, result->get<std::vector<std::string>>());
}

void AuthResultObjectiveC::encode(JSONWriter& writer) const {
    writer.beginObject();
    writer.field("requestId", requestId_);
    writer.key("result");
    writer.beginArray();
    for (const auto& text : result_) {
        writer.value(text);
    }
    writer.endArray();
    writer.endObject();
}

template class JSONRepresentable<AuthResultReponse>;
template class JSONRepresentable<AuthResultObjectiveC>;

}  // namespace tarlo
