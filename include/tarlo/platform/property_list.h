// Property-list values, as an Info.plist holds them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tarlo/export.h"
#include "tarlo/platform/data.h"

namespace tarlo::platform {

/// One property-list value: text, integer, real, boolean, bytes, array or dictionary.
/// (A date is read as a real: seconds since 2001-01-01.)
class TARLO_EXPORT PropertyListValue {
public:
    /// A property list array.
    using Array = std::vector<PropertyListValue>;
    /// A property list dictionary, looked up by key.
    using Dictionary = std::map<std::string, PropertyListValue, std::less<>>;
    /// Any of the property list's types: string, integer, real, boolean, data, array, dictionary.
    using Storage = std::variant<std::string, std::int64_t, double, bool, Data, Array, Dictionary>;

    /// A value of any of the types.
    PropertyListValue(Storage value) : value_(std::move(value)) {}  // NOLINT: implicit
    /// A string value.
    PropertyListValue(const char* text) : value_(std::string(text)) {}  // NOLINT: implicit

    /// The value with its type.
    const Storage& storage() const { return value_; }

    /// The text, when this value is one.
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    /// The integer; null when the value is not one.
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
    /// The array; null when the value is not one.
    const Array* array() const { return std::get_if<Array>(&value_); }
    /// The dictionary; null when the value is not one.
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }

    /// Equal when of the same type with equal contents.
    friend bool operator==(const PropertyListValue&, const PropertyListValue&) = default;

private:
    Storage value_;
};

}  // namespace tarlo::platform
