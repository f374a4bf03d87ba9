/*
 * Small test helpers: fixture paths built on the TARLO_TEST_FIXTURES definition, file copying,
 * hexadecimal encoding and decoding, and names for parametrised cases.
 */
#include "support/test_support.h"

#include <cctype>
#include <filesystem>

namespace tarlo::test {

std::string fixturePath(const std::string& name) {
    return std::string(TARLO_TEST_FIXTURES) + "/" + name;
}

void copyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // c >> 4 selects the high nibble and c & 0x0F the low one, so byte 0xA7 becomes "a7".
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    // Digits are read in pairs from the left, and a trailing odd digit is ignored. A pair with no
    // leading hex digit makes stoi throw.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string caseName(std::string_view text, std::size_t index) {
    constexpr std::size_t kLongest = 48;
    std::string name;
    for (char c : text) {
        // The length is checked before each character, so the text part holds at most 48
        // characters; the trailing '_' can bring it to 49 before the index.
        if (name.size() == kLongest) {
            break;
        }
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name.push_back(c);
        } else if (!name.empty() && name.back() != '_') {
            name.push_back('_');
        }
    }
    if (!name.empty() && name.back() != '_') {
        name.push_back('_');
    }
    return name + std::to_string(index);
}

}  // namespace tarlo::test
