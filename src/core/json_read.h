// Typed lookups in a parsed JSON object, with the strict rules of the record readers:
// a missing key, a null, or another JSON type is no value.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarlo::detail {

/// The value under `key`, or null when `json` is not an object or the key is missing.
inline const nlohmann::json* member(const nlohmann::json& json, std::string_view key) {
    if (!json.is_object()) {
        return nullptr;
    }
    auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
}

inline const std::string* stringMember(const nlohmann::json& json, std::string_view key) {
    const auto* value = member(json, key);
    return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

/// A string member that can also be handed out as a C string: no value when it holds a NUL
/// character. Records read their texts from outside with it, so the C face (which cuts a text at
/// its first NUL) and the JSON forms always show the same value.
inline const std::string* textMember(const nlohmann::json& json, std::string_view key) {
    const auto* text = stringMember(json, key);
    return text != nullptr && text->find('\0') == std::string::npos ? text : nullptr;
}

/// A JSON number as a 64-bit floating point value (integers accepted).
inline std::optional<double> asDouble(const nlohmann::json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    return value.get<double>();
}

/// A JSON number as a 64-bit integer: integers in range, and floating point values that are
/// integral and in range.
inline std::optional<std::int64_t> asInt64(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        if (std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

inline std::optional<double> doubleMember(const nlohmann::json& json, std::string_view key) {
    const auto* value = member(json, key);
    return value != nullptr ? asDouble(*value) : std::nullopt;
}

inline std::optional<std::int64_t> int64Member(const nlohmann::json& json, std::string_view key) {
    const auto* value = member(json, key);
    return value != nullptr ? asInt64(*value) : std::nullopt;
}

}  // namespace tarlo::detail
