#include "random_text.h"

#include <cstdlib>
#include <vector>

#include <openssl/rand.h>

namespace tarlo::emulator::detail {

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

namespace {

std::vector<unsigned char> randomBytes(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) {
        std::abort();  // no randomness: nothing sensible can be issued
    }
    return bytes;
}

}  // namespace

std::string randomHex(std::size_t bytes) {
    const auto random = randomBytes(bytes);
    return hex(random.data(), random.size());
}

std::string randomToken(std::size_t bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto random = randomBytes(bytes);
    std::string text;
    for (unsigned char byte : random) {
        text.push_back(kAlphabet[byte & 0x3f]);
    }
    return text;
}

std::string digestHex(const EVP_MD* digest, std::string_view input) {
    unsigned char output[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), output, &length, digest, nullptr) != 1) {
        std::abort();
    }
    return hex(output, length);
}

}  // namespace tarlo::emulator::detail
