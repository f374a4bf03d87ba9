// Decoding base64 text, for the tools: the emulator's control API takes fault bodies in base64, and
// the `tarlo` program shows what a token's base64url parts hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarlo::tools {

enum class Base64Alphabet {
    standard,  ///< RFC 4648 section 4: "+" and "/", padded to a multiple of four characters
    url,       ///< RFC 4648 section 5: "-" and "_", with or without the padding
};

/// The bytes the text encodes; no value when it is not base64 of that alphabet.
std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet);

}  // namespace tarlo::tools
