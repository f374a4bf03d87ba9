/*
 * Turns a secret into a short tag for the trace: an HMAC-SHA256 of the secret under a 32-byte key
 * drawn once per process from std::random_device, of which the first four bytes are written as
 * eight lowercase hex digits. Within one process, equal secrets give equal tags, so one value can
 * be followed through the lines without being shown.
 */
#include "tarlo/api/fingerprint.h"

#include <array>
#include <cstdint>
#include <random>

#include "tarlo/platform/hmac.h"

namespace tarlo {

namespace {

using ProcessKey = std::array<std::uint8_t, 32>;

const ProcessKey& processKey() {
    static const ProcessKey key = [] {
        ProcessKey bytes;
        std::random_device source;
        for (std::size_t i = 0; i < bytes.size(); i += sizeof(unsigned)) {
            unsigned word = source();
            for (std::size_t k = 0; k < sizeof word && i + k < bytes.size(); ++k) {
                bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
            }
        }
        return bytes;
    }();
    return key;
}

}  // namespace

std::string fingerprint(std::string_view secret) {
    static constexpr char kDigits[] = "0123456789abcdef";
    auto code = platform::hmacSHA256(
        processKey(),
        platform::ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
    if (!code) {
        return "????????";  // the crypto facility failed; nothing of the secret is shown
    }
    std::string text;
    // Each byte gives two digits, high half first: 0x3A gives kDigits[3] then kDigits[0xA], "3a".
    for (std::size_t i = 0; i < 4; ++i) {
        text.push_back(kDigits[(*code)[i] >> 4]);
        text.push_back(kDigits[(*code)[i] & 0xF]);
    }
    return text;
}

}  // namespace tarlo
