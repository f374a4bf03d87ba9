// The kind of a sign item.
#pragma once

#include <cstdint>
#include <optional>

namespace tarlo {

/// The kind of a sign item; its value is the integer written to JSON and into the sign form.
/// Equality and hashing go by the integer.
enum class HashType : std::int64_t {
    auth = 1,         ///< authentication: one string to sign
    message = 2,      ///< structured message: a list of fields, no string
    transaction = 3,  ///< transaction: one string to sign
};

/// The integer of the kind.
constexpr std::int64_t rawValue(HashType type) {
    return static_cast<std::int64_t>(type);
}

/// The kind for 1, 2 or 3; no value for any other integer.
constexpr std::optional<HashType> hashTypeFromRawValue(std::int64_t value) {
    if (value >= 1 && value <= 3) {
        return static_cast<HashType>(value);
    }
    return std::nullopt;
}

}  // namespace tarlo
