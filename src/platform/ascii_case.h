// Protocol texts (header names, schemes) compared without regard to the case of ASCII letters.
#pragma once

#include <algorithm>
#include <string_view>

namespace tarlo::detail {

/// The ASCII letter in lower case; every other byte unchanged, whatever the process's locale.
constexpr char asciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether the texts are equal when ASCII letters are compared without case.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

}  // namespace tarlo::detail
