// Byte buffers as the library passes them around (request and answer bodies, keys).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarlo {

/// A buffer of bytes, owned by value.
using Data = std::vector<std::uint8_t>;

/// The bytes of a text, unchanged (UTF-8 in, UTF-8 out).
inline Data dataFromString(std::string_view text) {
    return Data(text.begin(), text.end());
}

/// The bytes as a text, unchanged; no UTF-8 check is made.
inline std::string stringFromData(const Data& data) {
    return std::string(data.begin(), data.end());
}

}  // namespace tarlo
