#include "platform/file_names.h"

#include <algorithm>

#include "platform/sha256.h"

namespace tarlo::platform {

bool isSafeFileName(std::string_view text) {
    return !text.empty() && text.size() <= 128 && text.front() != '.' && text.front() != '-' &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
           });
}

std::string fileNameFor(std::string_view text) {
    if (isSafeFileName(text)) {
        return std::string(text);
    }
    const auto digest =
        sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!digest) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "id-";
    for (std::size_t i = 0; i < 16; ++i) {
        name.push_back(kHex[(*digest)[i] >> 4]);
        name.push_back(kHex[(*digest)[i] & 0xF]);
    }
    return name;
}

}  // namespace tarlo::platform
