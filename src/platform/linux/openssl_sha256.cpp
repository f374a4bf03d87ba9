// SHA-256 from OpenSSL 3.
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace tarlo::platform {

std::optional<SHA256Digest> sha256(ByteView data) {
    SHA256Digest digest;
    unsigned int length = 0;
    // Fails unless OpenSSL reports success and wrote exactly as many bytes as SHA256Digest holds.
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace tarlo::platform
