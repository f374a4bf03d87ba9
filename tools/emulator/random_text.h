// Random identifiers and digests as text, for what the emulator issues.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "emulator_crypto.h"

namespace tarlo::emulator::detail {

/// Lower-case hexadecimal text of the bytes.
std::string hex(const unsigned char* bytes, std::size_t size);
/// `bytes` random bytes as hexadecimal text (request ids).
std::string randomHex(std::size_t bytes);
/// Random text of URL-safe base64 characters, one per random byte (codes and tokens).
std::string randomToken(std::size_t bytes);
/// The digest of the input as hexadecimal text.
std::string digestHex(Digest digest, std::string_view input);

}  // namespace tarlo::emulator::detail
