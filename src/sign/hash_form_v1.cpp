/*
 * Holds the payload of a sign form and converts it to and from JSON. `make` turns the caller's
 * `HashData` items into parallel lists: one `HashDataV1` entry, one type code and, when any item
 * has a memo, one theme and one memo text per item. Items without a memo get the default theme and
 * empty text, so position i in every list describes item i. `decode` and `encode` read and write
 * the same keys: "address", "hashData", "type", "theme" and "memo". `decode` reads each list on
 * its own.
 */
#include "tarlo/sign/hash_form_v1.h"

#include "core/json_read.h"
#include "tarlo/core/json_value.h"

namespace tarlo {

namespace {

// Theme and memo text of a sign form entry whose item has no memo.
constexpr std::string_view kDefaultTheme = "green";
constexpr std::string_view kDefaultMemoText = "";

// An absent list writes neither key nor value, so the member is left out of the object rather than
// written as null; null elements inside a present list are written as JSON null.
void writeTextList(JSONWriter& writer, std::string_view name,
                   const std::optional<HashFormV1::TextList>& list) {
    if (!list) {
        return;
    }
    writer.key(name);
    writer.beginArray();
    for (const auto& text : *list) {
        if (text) {
            writer.value(*text);
        } else {
            writer.null();
        }
    }
    writer.endArray();
}

// Reads an optional array of strings or nulls: false when the value is of another JSON type.
bool readTextList(const nlohmann::json& json, std::string_view name,
                  std::optional<HashFormV1::TextList>& list) {
    // A missing member and an explicit null are treated alike: both succeed and leave `list` as
    // the caller passed it.
    const auto* value = detail::member(json, name);
    if (value == nullptr || value->is_null()) {
        return true;
    }
    if (!value->is_array()) {
        return false;
    }
    HashFormV1::TextList texts;
    texts.reserve(value->size());
    for (const auto& element : *value) {
        if (element.is_string()) {
            texts.emplace_back(element.get_ref<const std::string&>());
        } else if (element.is_null()) {
            texts.emplace_back(std::nullopt);
        } else {
            return false;
        }
    }
    // Assigned only after every element has passed, so a rejected array leaves `list` unchanged.
    list = std::move(texts);
    return true;
}

}  // namespace

// Both members are optional: absent or null leaves the field empty, while a present value of the
// wrong JSON type rejects the whole entry, as does any message element that `MessageData::decode`
// refuses.
std::optional<HashDataV1> HashDataV1::decode(const nlohmann::json& json) {
    if (!json.is_object()) {
        return std::nullopt;
    }
    HashDataV1 entry;
    if (const auto* hash = detail::member(json, "hash"); hash != nullptr && !hash->is_null()) {
        if (!hash->is_string()) {
            return std::nullopt;
        }
        entry.hash = hash->get<std::string>();
    }
    if (const auto* list = detail::member(json, "message"); list != nullptr && !list->is_null()) {
        if (!list->is_array()) {
            return std::nullopt;
        }
        MessageList messages;
        messages.reserve(list->size());
        for (const auto& element : *list) {
            auto message = MessageData::decode(element);
            if (!message) {
                return std::nullopt;
            }
            messages.push_back(std::move(message));
        }
        entry.message = std::move(messages);
    }
    return entry;
}

// Absent fields are omitted rather than written as null; a null message pointer inside a present
// list is written as JSON null.
void HashDataV1::encode(JSONWriter& writer) const {
    writer.beginObject();
    if (hash) {
        writer.field("hash", *hash);
    }
    if (message) {
        writer.key("message");
        writer.beginArray();
        for (const auto& field : *message) {
            if (field) {
                field->encode(writer);
            } else {
                writer.null();
            }
        }
        writer.endArray();
    }
    writer.endObject();
}

HashFormV1::HashFormV1(std::string address, std::vector<HashDataV1> hashData,
                       std::vector<std::int64_t> type, std::optional<TextList> theme,
                       std::optional<TextList> memo)
    : address_(std::move(address)),
      hashData_(std::move(hashData)),
      type_(std::move(type)),
      theme_(std::move(theme)),
      memo_(std::move(memo)) {}

// Returns `badParameters` when the address, any item's hash data, memo text or theme, or any
// message's type, value or name is not valid UTF-8. It also fails for a null item, an unknown raw
// type, or a null message in a message item. The first bad item ends the call, and nothing is
// built.
Result<HashFormV1> HashFormV1::make(std::string address,
                                    const std::vector<std::shared_ptr<HashData>>& items) {
    std::vector<HashDataV1> entries;
    std::vector<std::int64_t> types;
    TextList themes;
    TextList memos;
    entries.reserve(items.size());
    types.reserve(items.size());
    themes.reserve(items.size());
    memos.reserve(items.size());
    bool anyMemo = false;

    if (!isValidUTF8(address)) {
        return TarloError::badParameters;
    }
    for (const auto& item : items) {
        if (!item) {
            return TarloError::badParameters;
        }
        auto kind = hashTypeFromRawValue(item->rawType());
        if (!kind) {
            return TarloError::badParameters;
        }
        const bool isMessage = *kind == HashType::message;
        // The snapshot is asked for messages only when the item is of the message kind.
        auto contents = item->formSnapshot(isMessage);
        if (!contents.hashDataIsUTF8 || (contents.memo && (!isValidUTF8(contents.memo->text()) ||
                                                           !isValidUTF8(contents.memo->theme())))) {
            return TarloError::badParameters;
        }
        if (isMessage) {
            if (contents.messages) {
                for (const auto& message : *contents.messages) {
                    if (!message || !isValidUTF8(message->type()) ||
                        !isValidUTF8(message->value()) || !isValidUTF8(message->name())) {
                        return TarloError::badParameters;
                    }
                }
            }
            entries.emplace_back(std::move(contents.hashData), std::move(contents.messages));
        } else {
            // Entries of every other kind never carry a message list, whatever the snapshot holds.
            entries.emplace_back(std::move(contents.hashData), std::nullopt);
        }
        types.push_back(rawValue(*kind));
        if (contents.memo) {
            anyMemo = true;
            themes.emplace_back(contents.memo->theme());
            memos.emplace_back(contents.memo->text());
        } else {
            // Example: items A with memo (theme "blue", text "hi") and B without one give themes
            // ["blue", "green"] and memos ["hi", ""].
            themes.emplace_back(kDefaultTheme);
            memos.emplace_back(kDefaultMemoText);
        }
    }

    // When no item had a memo, both lists are dropped, so `encode` writes neither a "theme" nor a
    // "memo" key.
    if (!anyMemo) {
        return HashFormV1(std::move(address), std::move(entries), std::move(types), std::nullopt,
                          std::nullopt);
    }
    return HashFormV1(std::move(address), std::move(entries), std::move(types), std::move(themes),
                      std::move(memos));
}

// "address" must be a string, and "hashData" and "type" must be arrays; "theme" and "memo" may be
// missing or null. A single element that fails to read rejects the whole form.
std::optional<HashFormV1> HashFormV1::decode(const nlohmann::json& json) {
    const auto* address = detail::stringMember(json, "address");
    const auto* list = detail::member(json, "hashData");
    const auto* typeList = detail::member(json, "type");
    if (address == nullptr || list == nullptr || !list->is_array() || typeList == nullptr ||
        !typeList->is_array()) {
        return std::nullopt;
    }
    std::vector<HashDataV1> entries;
    entries.reserve(list->size());
    for (const auto& element : *list) {
        auto entry = HashDataV1::decode(element);
        if (!entry) {
            return std::nullopt;
        }
        entries.push_back(std::move(*entry));
    }
    std::vector<std::int64_t> types;
    types.reserve(typeList->size());
    for (const auto& element : *typeList) {
        auto type = detail::asInt64(element);
        if (!type) {
            return std::nullopt;
        }
        types.push_back(*type);
    }
    std::optional<TextList> themes;
    std::optional<TextList> memos;
    if (!readTextList(json, "theme", themes) || !readTextList(json, "memo", memos)) {
        return std::nullopt;
    }
    return HashFormV1(*address, std::move(entries), std::move(types), std::move(themes),
                      std::move(memos));
}

// Keys are written in a fixed order: address, hashData, type, then theme and memo only when
// present.
void HashFormV1::encode(JSONWriter& writer) const {
    writer.beginObject();
    writer.field("address", address_);
    writer.key("hashData");
    writer.beginArray();
    for (const auto& entry : hashData_) {
        entry.encode(writer);
    }
    writer.endArray();
    writer.key("type");
    writer.beginArray();
    for (auto type : type_) {
        writer.value(type);
    }
    writer.endArray();
    writeTextList(writer, "theme", theme_);
    writeTextList(writer, "memo", memo_);
    writer.endObject();
}

template class JSONRepresentable<HashDataV1>;
template class JSONRepresentable<HashFormV1>;

}  // namespace tarlo
