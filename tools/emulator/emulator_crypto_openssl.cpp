/*
 * Implements the random and digest helpers with OpenSSL. RAND_bytes fills a buffer of the
 * requested size and EVP_Digest hashes the input in one call; either failure aborts the process.
 */
#include "emulator_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace tarlo::emulator::detail {

std::vector<unsigned char> randomBytes(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) {
        std::abort();
    }
    return bytes;
}

std::vector<unsigned char> digestOf(Digest digest, std::string_view input) {
    // EVP_MAX_MD_SIZE fits either digest, and length reports the real size: 32 bytes for SHA-256,
    // 64 for SHA-512.
    unsigned char output[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), output, &length,
                   digest == Digest::sha256 ? EVP_sha256() : EVP_sha512(), nullptr) != 1) {
        std::abort();
    }
    return std::vector<unsigned char>(output, output + length);
}

}  // namespace tarlo::emulator::detail
