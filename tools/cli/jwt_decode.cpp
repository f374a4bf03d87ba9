/*
 * Splits a compact JWT at its two dots and decodes the header and payload parts from URL-safe
 * base64, leaving the third part undecoded; any other number of dots, or either part failing to
 * decode, gives no value.
 */
#include "jwt_decode.h"

#include "base64.h"

namespace tarlo::cli {

std::optional<DecodedJWT> decodeJWT(std::string_view token) {
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto header = tools::decodeBase64(token.substr(0, first), tools::Base64Alphabet::url);
    auto payload = tools::decodeBase64(token.substr(first + 1, second - first - 1),
                                       tools::Base64Alphabet::url);
    if (!header || !payload) {
        return std::nullopt;
    }
    return DecodedJWT{std::move(*header), std::move(*payload)};
}

}  // namespace tarlo::cli
