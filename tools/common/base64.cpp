/*
 * Decodes base64 text of either alphabet into bytes. Url text is first turned into the standard
 * alphabet and padded, then both alphabets go through the same length and padding checks before
 * the platform decoder runs: CryptoAPI's CryptStringToBinaryA on Windows, OpenSSL's
 * EVP_DecodeBlock elsewhere. Because the checks come first, both platforms accept and reject the
 * same texts.
 */
#include "base64.h"

#ifdef _WIN32
#include <windows.h>

#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace tarlo::tools {

std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet) {
    std::string standard(text);
    if (alphabet == Base64Alphabet::url) {
        // Url text holding the standard alphabet's '+' or '/' is rejected rather than decoded as
        // if it were standard text.
        for (char& c : standard) {
            if (c == '+' || c == '/') {
                return std::nullopt;
            }
            c = c == '-' ? '+' : c == '_' ? '/' : c;
        }
        // One leftover character carries only six bits, so a length of 1 modulo 4 cannot end any
        // encoding: "abcde" (5) is rejected, while "abcdef" (6) gets two '=' appended below.
        if (standard.size() % 4 == 1) {
            return std::nullopt;
        }
        // Padding is appended only when none was given; url text that already carries '=' must
        // itself reach a multiple of four.
        if (standard.find('=') == std::string::npos) {
            standard.append((4 - standard.size() % 4) % 4, '=');
        }
    }
    if (standard.size() % 4 != 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes; the padding may only end the text.
    const auto firstPad = standard.find('=');
    // For example, "QQ==" has its first '=' at 2, so padding is 4 - 2 = 2.
    std::size_t padding = firstPad == std::string::npos ? 0 : standard.size() - firstPad;
    // Three pads, or any character after the first '=' (as in "QQ=A"), would otherwise be decoded
    // as zero bits in the middle of the text.
    if (padding > 2 || (firstPad != std::string::npos &&
                        standard.find_first_not_of('=', firstPad) != std::string::npos)) {
        return std::nullopt;
    }
#ifdef _WIN32
    // CryptStringToBinaryA would skip white space and stop at a stray character: only the
    // alphabet and the padding checked above get through to it.
    const auto bodyEnd = firstPad == std::string::npos ? standard.size() : firstPad;
    if (standard.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") < bodyEnd) {
        return std::nullopt;
    }
    if (standard.empty()) {
        return std::string();
    }
    // size goes in as the buffer's capacity (three bytes per four characters, an upper bound) and
    // comes back as the count written.
    DWORD size = static_cast<DWORD>(standard.size() / 4 * 3);
    std::string bytes(size, '\0');
    if (!CryptStringToBinaryA(standard.data(), static_cast<DWORD>(standard.size()),
                              CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(bytes.data()), &size,
                              nullptr, nullptr)) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
#else
    std::string bytes(standard.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(standard.data()),
                                       static_cast<int>(standard.size()));
    if (length < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock returns three bytes per four-character block, padding included, so "QQ=="
    // yields 3 and the 2 pads leave 1 byte.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
#endif
}

}  // namespace tarlo::tools
