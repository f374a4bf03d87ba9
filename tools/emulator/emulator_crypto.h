// Random bytes and digests for what the emulator issues, from the platform's cryptography
// (OpenSSL on Linux, BCrypt on Windows).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tarlo::emulator::detail {

enum class Digest { sha256, sha512 };

/// `size` bytes from the platform's secure random source; ends the process when it has none
/// (nothing sensible can be issued without).
std::vector<unsigned char> randomBytes(std::size_t size);

/// The digest of the input.
std::vector<unsigned char> digestOf(Digest digest, std::string_view input);

}  // namespace tarlo::emulator::detail
