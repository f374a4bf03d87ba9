#include "base64.h"

#include <openssl/evp.h>

namespace tarlo::tools {

std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet) {
    std::string standard(text);
    if (alphabet == Base64Alphabet::url) {
        for (char& c : standard) {
            if (c == '+' || c == '/') {
                return std::nullopt;
            }
            c = c == '-' ? '+' : c == '_' ? '/' : c;
        }
        if (standard.size() % 4 == 1) {
            return std::nullopt;
        }
        if (standard.find('=') == std::string::npos) {
            standard.append((4 - standard.size() % 4) % 4, '=');
        }
    }
    if (standard.size() % 4 != 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes; the padding may only end the text.
    const auto firstPad = standard.find('=');
    std::size_t padding = firstPad == std::string::npos ? 0 : standard.size() - firstPad;
    if (padding > 2 || (firstPad != std::string::npos &&
                        standard.find_first_not_of('=', firstPad) != std::string::npos)) {
        return std::nullopt;
    }
    std::string bytes(standard.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(standard.data()),
                                       static_cast<int>(standard.size()));
    if (length < 0) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

}  // namespace tarlo::tools
