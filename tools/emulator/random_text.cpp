/*
 * Turns random bytes and digests from the crypto helpers into text. Hex text has two lower-case
 * digits per byte, and tokens have one alphabet character per byte.
 */
#include "random_text.h"

#include <vector>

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
        // The low six bits index the 64-character alphabet, so each character carries six random
        // bits; for example, byte 0xff gives '_'.
        text.push_back(kAlphabet[byte & 0x3f]);
    }
    return text;
}

std::string digestHex(Digest digest, std::string_view input) {
    const auto bytes = digestOf(digest, input);
    return hex(bytes.data(), bytes.size());
}

}  // namespace tarlo::emulator::detail
