/*
 * Holds one item to be signed: an integer type plus a hash text, a Memo and a message list, with a
 * mutex guarding the last three so they can be read and replaced from different threads. The make
 * functions build instances as shared pointers, passing a Token to the constructor. Each accessor
 * copies under the lock, and contents and formSnapshot copy several fields in one locked step so
 * they agree. Whether the hash is valid UTF-8 is computed whenever the hash is set and kept beside
 * it.
 */
#include "tarlo/sign/hash_data.h"

#include "core/json_read.h"
#include "tarlo/core/json_value.h"

namespace tarlo {

namespace {

// An absent hash counts as valid, so the flag is true for message items, which carry no hash.
bool isAbsentOrUTF8(const std::optional<std::string>& text) {
    return !text || isValidUTF8(*text);
}

}  // namespace

HashData::HashData(Token, std::int64_t type, std::optional<std::string> hash,
                   std::shared_ptr<Memo> memo, std::optional<MessageList> messages)
    : type_(type),
      hashData_(std::move(hash)),
      hashDataIsUTF8_(isAbsentOrUTF8(hashData_)),
      memo_(std::move(memo)),
      messages_(std::move(messages)) {}

std::shared_ptr<HashData> HashData::make(HashType type, std::string hash,
                                         std::shared_ptr<Memo> memo) {
    return makeWithRawType(rawValue(type), std::move(hash), std::move(memo));
}

std::shared_ptr<HashData> HashData::makeAuth(std::string auth, std::shared_ptr<Memo> memo) {
    return make(HashType::auth, std::move(auth), std::move(memo));
}

// Message items carry messages and no hash, so encode writes their hash as null; the other makers
// leave messages absent.
std::shared_ptr<HashData> HashData::makeMessage(MessageList message, std::shared_ptr<Memo> memo) {
    return std::make_shared<HashData>(Token{}, rawValue(HashType::message), std::nullopt,
                                      std::move(memo), std::move(message));
}

std::shared_ptr<HashData> HashData::makeTransaction(std::string transaction,
                                                    std::shared_ptr<Memo> memo) {
    return make(HashType::transaction, std::move(transaction), std::move(memo));
}

// Accepts a numeric type that HashType has no name for; make routes through here with the enum's
// raw value.
std::shared_ptr<HashData> HashData::makeWithRawType(std::int64_t type, std::string hash,
                                                    std::shared_ptr<Memo> memo) {
    return std::make_shared<HashData>(Token{}, type, std::move(hash), std::move(memo),
                                      std::nullopt);
}

// Returns a copy, so the caller's value does not change when another thread later sets a new hash.
std::optional<std::string> HashData::hashData() const {
    std::lock_guard lock(mutex_);
    return hashData_;
}

void HashData::setHashData(std::optional<std::string> hash) {
    // The scan runs before the lock is taken, so long texts do not hold the mutex.
    const bool isUTF8 = isAbsentOrUTF8(hash);  // checked once here, not at every signing
    std::lock_guard lock(mutex_);
    hashData_.swap(hash);
    hashDataIsUTF8_ = isUTF8;
    // The old value is destroyed after the lock is released.
}

std::shared_ptr<Memo> HashData::memo() const {
    std::lock_guard lock(mutex_);
    return memo_;
}

// Swapping, as in setHashData, moves the old memo into the parameter, so its release happens after
// the lock guard is gone.
void HashData::setMemo(std::shared_ptr<Memo> memo) {
    std::lock_guard lock(mutex_);
    memo_.swap(memo);
}

std::optional<MessageList> HashData::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void HashData::setMessages(std::optional<MessageList> messages) {
    std::lock_guard lock(mutex_);
    messages_.swap(messages);
}

HashData::Contents HashData::contents() const {
    std::lock_guard lock(mutex_);
    return Contents{hashData_, memo_, messages_};
}

// Copying under one lock keeps hashDataIsUTF8 matched to the copied hash; with withMessages false,
// snapshot.messages keeps its default.
HashData::FormSnapshot HashData::formSnapshot(bool withMessages) const {
    FormSnapshot snapshot;
    std::lock_guard lock(mutex_);
    snapshot.hashData = hashData_;
    snapshot.hashDataIsUTF8 = hashDataIsUTF8_;
    snapshot.memo = memo_;
    if (withMessages) {
        snapshot.messages = messages_;
    }
    return snapshot;
}

// type must be readable by asInt64 and hash must be a string member, otherwise the result is null.
// A number that hashTypeFromRawValue does not map is stored as HashType::transaction, so the
// original number is lost; messages are never read from JSON.
std::shared_ptr<HashData> HashData::decode(const nlohmann::json& json) {
    const auto* typeValue = detail::member(json, "type");
    auto type = typeValue != nullptr ? detail::asInt64(*typeValue) : std::nullopt;
    const auto* hash = detail::stringMember(json, "hash");
    if (!type || hash == nullptr) {
        return nullptr;
    }
    auto kind = hashTypeFromRawValue(*type).value_or(HashType::transaction);
    std::shared_ptr<Memo> memo;
    if (const auto* memoValue = detail::member(json, "memo")) {
        // The item is built even when Memo::decode fails, keeping whatever pointer that call
        // returns.
        memo = Memo::decode(*memoValue);
    }
    return make(kind, *hash, std::move(memo));
}

// Copies hash and memo under the lock and writes after releasing it, so the writer and
// memo->encode never run while mutex_ is held. messages are not written.
void HashData::encode(JSONWriter& writer) const {
    std::optional<std::string> hash;
    std::shared_ptr<Memo> memo;
    {
        std::lock_guard lock(mutex_);
        hash = hashData_;
        memo = memo_;
    }
    writer.beginObject();
    writer.field("type", type_);
    writer.key("hash");
    if (hash) {
        writer.value(*hash);
    } else {
        writer.null();
    }
    writer.key("memo");
    if (memo) {
        memo->encode(writer);
    } else {
        writer.null();
    }
    writer.endObject();
}

// Explicit instantiation compiles JSONRepresentable's members for HashData in this file.
template class JSONRepresentable<HashData>;

}  // namespace tarlo
