#include "sign/url_safe_base64.h"

#include "tarlo/sign/jwt.h"

namespace tarlo {

namespace detail {

// Written in one pass with the URL-safe alphabet: the platform's base64 gives the standard
// alphabet and padding, whose conversion afterwards cost as much again as the encoding.
void appendURLSafeBase64(std::string& out, platform::ByteView bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::size_t size = bytes.size();
    const std::size_t start = out.size();
    out.resize(start + (size / 3) * 4 + (size % 3 == 0 ? 0 : size % 3 + 1));
    char* text = out.data() + start;
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t group =
            (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        text[0] = kAlphabet[group >> 18];
        text[1] = kAlphabet[(group >> 12) & 63];
        text[2] = kAlphabet[(group >> 6) & 63];
        text[3] = kAlphabet[group & 63];
        text += 4;
    }
    if (std::size_t rest = size - i; rest > 0) {
        std::uint32_t group = std::uint32_t{in[i]} << 16;
        if (rest == 2) {
            group |= std::uint32_t{in[i + 1]} << 8;
        }
        text[0] = kAlphabet[group >> 18];
        text[1] = kAlphabet[(group >> 12) & 63];
        if (rest == 2) {
            text[2] = kAlphabet[(group >> 6) & 63];
        }
    }
}

}  // namespace detail

std::string urlSafeBase64EncodedString(std::span<const std::uint8_t> bytes) {
    std::string text;
    detail::appendURLSafeBase64(text, bytes);
    return text;
}

}  // namespace tarlo
