// HMAC-SHA256 from OpenSSL 3.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <vector>

#include "tarlo/platform/hmac.h"

namespace tarlo::platform {

namespace {

// OpenSSL refuses a null key pointer even for a zero-length key.
const unsigned char* keyBytes(ByteView key) {
    // Static storage keeps the returned pointer valid after the call; OpenSSL reads no bytes from
    // it because the length passed with it is zero.
    static const unsigned char kEmpty = 0;
    return key.empty() ? &kEmpty : key.data();
}

// Overloaded per pointer type, so one deleter serves both the fetched MAC and its contexts.
struct MACDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

std::unique_ptr<EVP_MAC, MACDeleter> fetchHMAC() {
    return std::unique_ptr<EVP_MAC, MACDeleter>(
        EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
}

}  // namespace

// One-shot HMAC with the default library context. It yields nullopt when the call fails or writes
// a length other than the digest's size.
std::optional<SHA256Digest> hmacSHA256(ByteView key, ByteView message) {
    SHA256Digest digest;
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, OSSL_MAC_NAME_HMAC, nullptr, OSSL_DIGEST_NAME_SHA2_256, nullptr,
                  keyBytes(key), key.size(), message.data(), message.size(), digest.data(),
                  digest.size(), &length) == nullptr ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

// A zero size is skipped, so an empty vector's data pointer, which may be null, never reaches
// OpenSSL_cleanse.
void wipeBytes(void* data, std::size_t size) {
    if (size > 0) {
        OPENSSL_cleanse(data, size);
    }
}

namespace {

// Counts live State objects. Relaxed ordering is enough because the count orders no other data.
std::atomic<std::size_t> liveKeyedContexts{0};

}  // namespace

// The key copy exists only for hasKey. The destructor wipes it before the vector frees its memory.
struct KeyedHMACSHA256::State {
    std::unique_ptr<EVP_MAC_CTX, MACDeleter> context;  // keyed; freeing it wipes its key state
    std::vector<std::uint8_t> key;

    State() { liveKeyedContexts.fetch_add(1, std::memory_order_relaxed); }
    ~State() {
        wipeBytes(key.data(), key.size());
        liveKeyedContexts.fetch_sub(1, std::memory_order_relaxed);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

std::size_t KeyedHMACSHA256::liveCount() {
    return liveKeyedContexts.load(std::memory_order_relaxed);
}

// Each early return destroys the State, which frees any context and lowers the live count. The key
// is copied only after init succeeds.
std::unique_ptr<KeyedHMACSHA256> KeyedHMACSHA256::make(ByteView key) {
    auto mac = fetchHMAC();
    if (!mac) {
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->context.reset(EVP_MAC_CTX_new(mac.get()));
    if (!state->context) {
        return nullptr;
    }
    // Kept as a mutable array because the constructor takes a non-const char pointer. Its length
    // of 0 has the size taken from the terminated string.
    char digestName[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(state->context.get(), keyBytes(key), key.size(), params) != 1) {
        return nullptr;
    }
    state->key.assign(key.begin(), key.end());
    return std::unique_ptr<KeyedHMACSHA256>(new KeyedHMACSHA256(std::move(state)));
}

KeyedHMACSHA256::KeyedHMACSHA256(std::unique_ptr<State> state) : state_(std::move(state)) {}

KeyedHMACSHA256::~KeyedHMACSHA256() = default;

// Lengths are checked first, then CRYPTO_memcmp compares the bytes in constant time. Two empty
// keys match without any comparison.
bool KeyedHMACSHA256::hasKey(ByteView key) const {
    return key.size() == state_->key.size() &&
           (key.empty() || CRYPTO_memcmp(key.data(), state_->key.data(), key.size()) == 0);
}

std::optional<SHA256Digest> KeyedHMACSHA256::authenticationCode(ByteView message) {
    // A null key restarts the context with the key it already has.
    EVP_MAC_CTX* context = state_->context.get();
    SHA256Digest digest;
    std::size_t length = 0;
    // Init, update and final run in that order on every call, so each code depends only on its own
    // message.
    if (EVP_MAC_init(context, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(context, message.data(), message.size()) != 1 ||
        EVP_MAC_final(context, digest.data(), &length, digest.size()) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace tarlo::platform
