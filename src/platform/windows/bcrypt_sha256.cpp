// SHA-256 from BCrypt.
#include <algorithm>
#include <climits>

#include "platform/sha256.h"
#include "platform/windows/bcrypt_algorithms.h"

namespace tarlo::platform {

// Returns no value when the provider is missing or any BCrypt step fails. Empty data feeds nothing
// and yields the digest of an empty message.
std::optional<SHA256Digest> sha256(ByteView data) {
    BCRYPT_ALG_HANDLE provider = windows_adapter::sha256Provider();
    if (provider == nullptr) {
        return std::nullopt;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With a null object buffer of length zero, BCrypt allocates the hash object itself; no key is
    // given, so this is a plain hash.
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
        return std::nullopt;
    }
    SHA256Digest digest;
    // BCrypt takes ULONG lengths: a larger input goes in parts.
    bool hashed = true;
    // Stops at the first failed part. A 3 GiB input goes in three parts of 1 GiB (1 << 30) each.
    for (std::size_t offset = 0; hashed && offset < data.size();) {
        const ULONG part =
            static_cast<ULONG>(std::min<std::size_t>(data.size() - offset, 1u << 30));
        hashed =
            BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data.data() + offset), part, 0));
        offset += part;
    }
    hashed =
        hashed && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), ULONG(digest.size()), 0));
    // Destroyed on success and failure alike, before the result is checked.
    BCryptDestroyHash(hash);
    if (!hashed) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace tarlo::platform
