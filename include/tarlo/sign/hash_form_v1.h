// The sign form: the payload of the token that carries an address and its sign items to the
// wallet, one entry per item.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarlo/core/json.h"
#include "tarlo/core/result.h"
#include "tarlo/export.h"
#include "tarlo/sign/hash_data.h"
#include "tarlo/sign/jwt.h"
#include "tarlo/sign/message_data.h"

namespace tarlo {

/// One entry of a sign form. A plain value; the messages it holds are shared, not copied.
/// JSON form: {"hash":string,"message":[MessageData objects]}, each key left out when absent.
struct TARLO_EXPORT HashDataV1 : JSONRepresentable<HashDataV1> {
    HashDataV1() = default;
    /// An entry of a hash and messages, either absent.
    HashDataV1(std::optional<std::string> hash, std::optional<MessageList> message)
        : hash(std::move(hash)), message(std::move(message)) {}

    std::optional<std::string> hash;     ///< The item's hash data.
    std::optional<MessageList> message;  ///< The structured message of a kind 2 item.

    /// Reads "hash" (string) and "message" (array of MessageData objects); a missing key or null
    /// gives absent, any other JSON type fails, and so does one unreadable message.
    static std::optional<HashDataV1> decode(const nlohmann::json& json);
    /// A null message is written as null.
    void encode(JSONWriter& writer) const;
};

/// The sign form. A plain value. Entry i of `hashData`, `type`, `theme` and `memo` belongs to
/// sign item i.
///
/// JSON form: {"address","hashData","type","theme","memo"} in that order; "theme" and "memo"
/// (arrays of strings or nulls) are left out when absent. There is no "iat": the form takes the
/// default issued-at time, which is absent.
class TARLO_EXPORT HashFormV1 : public JSONRepresentable<HashFormV1>,
                                public JWTPayloadClaimsDefaults {
public:
    /// A list of texts or nulls, one per sign item.
    using TextList = std::vector<std::optional<std::string>>;

    /// A form of the given parts, as they are (make() builds one from sign items).
    HashFormV1(std::string address, std::vector<HashDataV1> hashData,
               std::vector<std::int64_t> type, std::optional<TextList> theme,
               std::optional<TextList> memo);

    /// The sign form of an address and a list of sign items, in list order:
    /// - an item of kind 1 or 3 gives an entry with its `hashData` and no message (messages set
    ///   on such an item are not carried); an item of kind 2 gives an entry with its `hashData`
    ///   and its `messages`;
    /// - `type` gets the item's kind;
    /// - `theme` and `memo` get the item's memo theme and text, or "green" and "" for an item
    ///   without a memo; both are absent when no item has a memo (the empty list included).
    /// Each item's fields are read once, under its lock.
    ///
    /// Fails with TarloError::badParameters, building nothing, when an item is null, has a kind
    /// other than 1, 2 or 3 (see HashData::makeWithRawType), or holds a null message, or when
    /// the address or a text that goes into the form (an item's `hashData`, its memo's text and
    /// theme, the type, value and name of its messages) is not valid UTF-8, which JSON cannot
    /// hold.
    static Result<HashFormV1> make(std::string address,
                                   const std::vector<std::shared_ptr<HashData>>& items);

    /// The address whose user signs.
    const std::string& address() const { return address_; }
    /// The entries, one per sign item.
    const std::vector<HashDataV1>& hashData() const { return hashData_; }
    /// The kinds of the sign items (1, 2 or 3), one per item.
    const std::vector<std::int64_t>& type() const { return type_; }
    /// The memo themes, one per item; absent when no item has a memo.
    const std::optional<TextList>& theme() const { return theme_; }
    /// Replaces the memo themes.
    void setTheme(std::optional<TextList> theme) { theme_ = std::move(theme); }
    /// The memo texts, one per item; absent when no item has a memo.
    const std::optional<TextList>& memo() const { return memo_; }
    /// Replaces the memo texts.
    void setMemo(std::optional<TextList> memo) { memo_ = std::move(memo); }

    /// Reads "address" (required string), "hashData" (required array of HashDataV1), "type"
    /// (required array of integers), "theme" and "memo" (arrays of strings or nulls; missing or
    /// null gives absent). Any other JSON type fails the whole.
    static std::optional<HashFormV1> decode(const nlohmann::json& json);
    /// Writes the JSON form above; the JWT of a signing is made over these bytes.
    void encode(JSONWriter& writer) const;

private:
    std::string address_;
    std::vector<HashDataV1> hashData_;
    std::vector<std::int64_t> type_;
    std::optional<TextList> theme_;
    std::optional<TextList> memo_;
};

}  // namespace tarlo
