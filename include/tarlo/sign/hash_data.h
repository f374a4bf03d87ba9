// One sign item: what the wallet is to sign, of which kind, and the memo that goes with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarlo/core/json.h"
#include "tarlo/export.h"
#include "tarlo/sign/hash_type.h"
#include "tarlo/sign/memo.h"
#include "tarlo/sign/message_data.h"

namespace tarlo {

class HashFormV1;

/// A list of structured-message fields, shared with whoever else holds them.
using MessageList = std::vector<std::shared_ptr<MessageData>>;

/// A sign item. A reference type: made only as a std::shared_ptr, shared by the host and the
/// lists that hold it; equality is identity (compare the pointers).
///
/// Threads: `type` is fixed at creation. `hashData`, `memo` and `messages` may be read and
/// written from any thread; each access is guarded by the item's own lock and the getters return
/// copies (a memo or message is shared, not copied).
///
/// JSON form: {"type":integer,"hash":string or null,"memo":Memo object or null}; both "hash" and
/// "memo" are always written. `messages` is never written nor read: a structured message's
/// fields travel only in the sign form (see HashFormV1).
class TARLO_EXPORT HashData : public JSONRepresentable<HashData> {
    struct Token {};

public:
    /// An item of the given kind with `hash` as the string to sign; no messages.
    static std::shared_ptr<HashData> make(HashType type, std::string hash,
                                          std::shared_ptr<Memo> memo = nullptr);
    /// Kind auth (1), `auth` as the string to sign; no messages.
    static std::shared_ptr<HashData> makeAuth(std::string auth,
                                              std::shared_ptr<Memo> memo = nullptr);
    /// Kind message (2): no string to sign, `messages` set to `message` (also when it is empty).
    static std::shared_ptr<HashData> makeMessage(MessageList message,
                                                 std::shared_ptr<Memo> memo = nullptr);
    /// Kind transaction (3), `transaction` as the string to sign; no messages.
    static std::shared_ptr<HashData> makeTransaction(std::string transaction,
                                                     std::shared_ptr<Memo> memo = nullptr);
    /// Like make() but with any integer as the kind, stored unchecked and written to JSON as it
    /// is. This is the C face's `initWithType:hash:memo:`, which takes any integer. An item whose
    /// kind is not 1, 2 or 3 cannot be signed: HashFormV1::make refuses it with
    /// TarloError::badParameters, so the sign-with-address flow fails before anything is sent.
    static std::shared_ptr<HashData> makeWithRawType(std::int64_t type, std::string hash,
                                                     std::shared_ptr<Memo> memo = nullptr);

    /// For the make functions only (the token is private): use them instead.
    HashData(Token, std::int64_t type, std::optional<std::string> hash, std::shared_ptr<Memo> memo,
             std::optional<MessageList> messages);
    HashData(const HashData&) = delete;
    HashData& operator=(const HashData&) = delete;

    /// The kind. Holds a value outside the three members only for an item made by
    /// makeWithRawType(); rawType() gives the integer.
    HashType type() const { return static_cast<HashType>(type_); }
    /// The kind as the integer it was made with.
    std::int64_t rawType() const { return type_; }

    /// The string to sign; absent for an item made by makeMessage().
    std::optional<std::string> hashData() const;
    /// Replaces the string to sign.
    void setHashData(std::optional<std::string> hash);

    /// The memo shown with the item; null when it has none.
    std::shared_ptr<Memo> memo() const;
    /// Replaces the memo (null: none).
    void setMemo(std::shared_ptr<Memo> memo);

    /// The fields of a structured message; absent unless made by makeMessage() or set.
    std::optional<MessageList> messages() const;
    /// Replaces the fields of the structured message.
    void setMessages(std::optional<MessageList> messages);

    /// The three read-write fields, copied under one lock.
    struct Contents {
        std::optional<std::string> hashData;  ///< As hashData() gives it.
        std::shared_ptr<Memo> memo;           ///< As memo() gives it.
        std::optional<MessageList> messages;  ///< As messages() gives it.
    };
    /// The three read-write fields at one moment, copied under one lock.
    Contents contents() const;

    /// Reads "type" (required integer; 1, 2 and 3 as such, any other integer as 3), "hash"
    /// (required string; null fails) and "memo" (forgiving: missing, null or unreadable gives no
    /// memo). The item read has no messages. Null when the JSON is not that form.
    static std::shared_ptr<HashData> decode(const nlohmann::json& json);
    /// Writes the JSON form above, the fields read under one lock.
    void encode(JSONWriter& writer) const;

private:
    friend class HashFormV1;

    /// What the sign form takes of the item, read under one lock: the string to sign with
    /// whether it is valid UTF-8 (known since it was set), the memo, and the messages when
    /// `withMessages` (the form carries them only for kind message).
    struct FormSnapshot {
        std::optional<std::string> hashData;
        bool hashDataIsUTF8 = true;
        std::shared_ptr<Memo> memo;
        std::optional<MessageList> messages;
    };
    FormSnapshot formSnapshot(bool withMessages) const;

    const std::int64_t type_;
    mutable std::mutex mutex_;
    std::optional<std::string> hashData_;
    bool hashDataIsUTF8_;  // whether hashData_, when present, is valid UTF-8
    std::shared_ptr<Memo> memo_;
    std::optional<MessageList> messages_;
};

}  // namespace tarlo
