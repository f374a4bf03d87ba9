#include "platform/file_names.h"

#include <algorithm>

#include "platform/sha256.h"

namespace tarlo::platform {

namespace {

/// Whether the name opens one of Windows's devices rather than a file: CON, PRN, AUX, NUL,
/// COM0 to COM9 and LPT0 to LPT9, in any case, whatever follows a "." ("nul.json" is NUL too).
[[maybe_unused]] bool isWindowsDeviceName(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        return true;
    }
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

bool isSafeFileName(std::string_view text) {
    const bool plain = !text.empty() && text.size() <= 128 && text.front() != '.' &&
                       text.front() != '-' && std::all_of(text.begin(), text.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
                       });
#if defined(_WIN32)
    return plain && !isWindowsDeviceName(text);
#else
    return plain;  // Linux has no device names: names made here before stay the same
#endif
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
