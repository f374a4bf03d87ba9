// The parts of the JSON vocabulary that need the complete nlohmann::json: reading records from
// text, and the generic JSON form of a record.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarlo/core/json.h"

namespace tarlo {

/// Reads a record from JSON text with its `static decode(const nlohmann::json&)`, which gives
/// an optional value (value records) or a shared pointer (reference records). Empty when the
/// text is not JSON or not the record's form.
template <class Record>
auto decodeJSON(std::string_view text)
    -> decltype(Record::decode(std::declval<const nlohmann::json&>())) {
    auto json = parseJSON(text);
    if (!json) {
        return {};
    }
    return Record::decode(*json);
}

/// The record's JSON object as a generic map: written with JSON::encoder(), parsed back, and
/// empty when writing or parsing fails or the JSON form is not an object.
template <class Record>
Dictionary dictionary(const Record& record) {
    auto text = JSON::encoder().encode(record);
    if (text) {
        if (auto json = parseJSON(*text); json && json->is_object()) {
            return std::move(*json);
        }
    }
    return Dictionary::object();
}

// Defined outside the class so that they are not inline: the library's instantiations are then
// the ones every caller links to.
template <class Record>
Dictionary JSONRepresentable<Record>::dictionary() const {
    return tarlo::dictionary(static_cast<const Record&>(*this));
}

template <class Record>
std::optional<nlohmann::json> JSONRepresentable<Record>::operator[](std::string_view key) const {
    auto object = dictionary();
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    return *it;
}

}  // namespace tarlo
