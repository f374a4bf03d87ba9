// The URL parser on Linux: libcurl's URL API, with custom schemes allowed. Schemes longer than
// libcurl accepts are handled here.
#include <curl/curl.h>

#include <memory>

#include "platform/url_parser.h"

namespace tarlo::platform {

namespace {

struct CurlURLDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};

/// libcurl refuses schemes longer than this; RFC 3986 sets no limit.
constexpr std::size_t kCurlMaxSchemeLength = 40;
/// What libcurl parses in place of a longer scheme: a scheme it does not know, like any custom
/// scheme, so the rest of the address is handled the same way.
constexpr std::string_view kStandInScheme = "x-tarlo-long-scheme";

bool isASCIILetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// RFC 3986: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isSchemeCharacter(char c) {
    return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

/// The length of the scheme the text starts with (up to its ":"); 0 when it starts with none.
std::size_t leadingSchemeLength(std::string_view text) {
    if (text.empty() || !isASCIILetter(text.front())) {
        return 0;
    }
    std::size_t length = 1;
    while (length < text.size() && isSchemeCharacter(text[length])) {
        ++length;
    }
    return length < text.size() && text[length] == ':' ? length : 0;
}

std::string lowerCased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

}  // namespace

std::optional<std::string> parseAddress(std::string_view text) {
    // curl_url_set wants a NUL-terminated text; an embedded NUL is never part of an address.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::unique_ptr<CURLU, CurlURLDeleter> handle(curl_url());
    if (!handle) {
        return std::nullopt;
    }
    // A scheme too long for libcurl is parsed as the stand-in and put back, in lower case as
    // libcurl writes every scheme, once the address is normalised.
    std::optional<std::string> longScheme;
    std::string terminated;
    if (const auto length = leadingSchemeLength(text); length > kCurlMaxSchemeLength) {
        longScheme = lowerCased(text.substr(0, length));
        terminated.append(kStandInScheme).append(text.substr(length));
    } else {
        terminated.assign(text);
    }
    if (curl_url_set(handle.get(), CURLUPART_URL, terminated.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    char* raw = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<char, CurlStringDeleter> normalised(raw);
    std::string address(normalised.get());
    if (longScheme) {
        if (address.compare(0, kStandInScheme.size(), kStandInScheme) != 0 ||
            address.compare(kStandInScheme.size(), 1, ":") != 0) {
            return std::nullopt;
        }
        address.replace(0, kStandInScheme.size(), *longScheme);
    }
    return address;
}

}  // namespace tarlo::platform
