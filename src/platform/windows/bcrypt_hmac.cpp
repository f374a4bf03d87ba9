// HMAC-SHA256 from BCrypt. A keyed object keeps a keyed hash that is never fed: each code is made
// on a duplicate of it, which saves the key set-up of each message. The hash objects live in
// buffers of this file, so that their key state is wiped when they are released.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "platform/windows/bcrypt_algorithms.h"
#include "tarlo/platform/hmac.h"

namespace tarlo::platform {

namespace {

namespace wa = windows_adapter;

// BCrypt wants a key buffer even for a zero-length key.
PUCHAR keyBytes(ByteView key) {
    static UCHAR empty = 0;
    return key.empty() ? &empty : const_cast<PUCHAR>(key.data());
}

/// Feeds the message in parts that fit BCrypt's ULONG lengths.
bool hashMessage(BCRYPT_HASH_HANDLE hash, ByteView message) {
    for (std::size_t offset = 0; offset < message.size();) {
        const ULONG part =
            static_cast<ULONG>(std::min<std::size_t>(message.size() - offset, 1u << 30));
        if (!BCRYPT_SUCCESS(
                BCryptHashData(hash, const_cast<PUCHAR>(message.data() + offset), part, 0))) {
            return false;
        }
        offset += part;
    }
    return true;
}

bool finish(BCRYPT_HASH_HANDLE hash, SHA256Digest* digest) {
    return BCRYPT_SUCCESS(BCryptFinishHash(hash, digest->data(), ULONG(digest->size()), 0));
}

/// The size of the hash objects of the HMAC provider; 0 when it cannot be told.
ULONG hashObjectLength(BCRYPT_ALG_HANDLE provider) {
    ULONG length = 0;
    ULONG written = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&length), sizeof(length),
                                          &written, 0)) ||
        written != sizeof(length)) {
        return 0;
    }
    return length;
}

}  // namespace

std::optional<SHA256Digest> hmacSHA256(ByteView key, ByteView message) {
    BCRYPT_ALG_HANDLE provider = wa::hmacSHA256Provider();
    if (provider == nullptr || key.size() > ULONG_MAX) {
        return std::nullopt;
    }
    std::vector<UCHAR> object(hashObjectLength(provider));
    if (object.empty()) {
        return std::nullopt;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, object.data(), ULONG(object.size()),
                                         keyBytes(key), ULONG(key.size()), 0))) {
        wipeBytes(object.data(), object.size());
        return std::nullopt;
    }
    SHA256Digest digest;
    const bool made = hashMessage(hash, message) && finish(hash, &digest);
    BCryptDestroyHash(hash);
    wipeBytes(object.data(), object.size());
    if (!made) {
        return std::nullopt;
    }
    return digest;
}

namespace {

std::atomic<std::size_t> liveKeyedContexts{0};

}  // namespace

struct KeyedHMACSHA256::State {
    BCRYPT_HASH_HANDLE keyed = nullptr;  // keyed, never fed: the source of each duplicate
    std::vector<UCHAR> keyedObject;      // the keyed hash's state, the key's pads included
    std::vector<UCHAR> workObject;       // the state of the duplicate being fed
    std::vector<std::uint8_t> key;

    State() { liveKeyedContexts.fetch_add(1, std::memory_order_relaxed); }
    ~State() {
        if (keyed != nullptr) {
            BCryptDestroyHash(keyed);
        }
        wipeBytes(keyedObject.data(), keyedObject.size());
        wipeBytes(workObject.data(), workObject.size());
        wipeBytes(key.data(), key.size());
        liveKeyedContexts.fetch_sub(1, std::memory_order_relaxed);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

std::size_t KeyedHMACSHA256::liveCount() {
    return liveKeyedContexts.load(std::memory_order_relaxed);
}

std::unique_ptr<KeyedHMACSHA256> KeyedHMACSHA256::make(ByteView key) {
    BCRYPT_ALG_HANDLE provider = wa::hmacSHA256Provider();
    if (provider == nullptr || key.size() > ULONG_MAX) {
        return nullptr;
    }
    const ULONG objectLength = hashObjectLength(provider);
    if (objectLength == 0) {
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->keyedObject.resize(objectLength);
    state->workObject.resize(objectLength);
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &state->keyed, state->keyedObject.data(),
                                         objectLength, keyBytes(key), ULONG(key.size()), 0))) {
        state->keyed = nullptr;
        return nullptr;
    }
    state->key.assign(key.begin(), key.end());
    return std::unique_ptr<KeyedHMACSHA256>(new KeyedHMACSHA256(std::move(state)));
}

KeyedHMACSHA256::KeyedHMACSHA256(std::unique_ptr<State> state) : state_(std::move(state)) {}

KeyedHMACSHA256::~KeyedHMACSHA256() = default;

bool KeyedHMACSHA256::hasKey(ByteView key) const {
    if (key.size() != state_->key.size()) {
        return false;
    }
    // Every byte is looked at, whatever the first difference.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        difference |= static_cast<unsigned char>(key[i] ^ state_->key[i]);
    }
    return difference == 0;
}

std::optional<SHA256Digest> KeyedHMACSHA256::authenticationCode(ByteView message) {
    BCRYPT_HASH_HANDLE work = nullptr;
    if (!BCRYPT_SUCCESS(BCryptDuplicateHash(state_->keyed, &work, state_->workObject.data(),
                                            ULONG(state_->workObject.size()), 0))) {
        return std::nullopt;
    }
    SHA256Digest digest;
    const bool made = hashMessage(work, message) && finish(work, &digest);
    BCryptDestroyHash(work);
    wipeBytes(state_->workObject.data(), state_->workObject.size());
    if (!made) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace tarlo::platform
