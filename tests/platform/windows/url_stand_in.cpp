// A stand-in for the library's URL parser in the Windows transport's test program, for as long
// as the Windows build has no parser of its own (platform/url.cpp uses libcurl's). It takes the
// plain absolute addresses the tests write, "scheme://host[:port][/path][?query]", and nothing
// else; the parser's own rules are tested with the parser.
#include <charconv>

#include "tarlo/platform/url.h"

namespace tarlo::platform {

namespace {

// Each view points into the text passed to partsOf and is valid only while that text lives.
// hasQuery tells an address with no "?" apart from one whose "?" is followed by nothing, since
// query is empty in both.
struct Parts {
    std::string_view scheme, host, port, path, query;
    bool hasQuery = false;
};

Parts partsOf(std::string_view text) {
    Parts parts;
    const auto schemeEnd = text.find("://");
    parts.scheme = text.substr(0, schemeEnd);
    auto rest = text.substr(schemeEnd + 3);
    // The fragment goes first, so a "/" or "?" after "#" can't end the authority or start a query.
    rest = rest.substr(0, rest.find('#'));
    const auto authorityEnd = rest.find_first_of("/?");
    const auto authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // With no colon, rfind gives npos, so the host is the whole authority and the port stays
    // empty.
    const auto colon = authority.rfind(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        parts.port = authority.substr(colon + 1);
    }
    const auto question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (question != std::string_view::npos) {
        parts.hasQuery = true;
        parts.query = rest.substr(question + 1);
    }
    return parts;
}

}  // namespace

// Rejects text with no "://", an empty scheme, or any space, tab, CR or LF. It lowercases only the
// ASCII letters of the scheme and keeps the rest as given.
std::optional<URL> URL::make(std::string_view text) {
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0 ||
        text.find_first_of(" \t\r\n", 0) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string normalised;
    for (const char c : text.substr(0, schemeEnd)) {
        normalised.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    normalised.append(text.substr(schemeEnd));
    if (partsOf(normalised).path.empty()) {
        const auto parts = partsOf(normalised);
        const auto at = static_cast<std::size_t>(parts.host.data() - normalised.data()) +
                        parts.host.size() + (parts.port.empty() ? 0 : parts.port.size() + 1);
        normalised.insert(at, "/");
    }
    return URL(std::move(normalised));
}

// Each accessor parses text_ again on every call, and nothing is cached.
std::string URL::path() const {
    return std::string(partsOf(text_).path);
}

std::string URL::scheme() const {
    return std::string(partsOf(text_).scheme);
}

std::optional<std::string> URL::host() const {
    const auto host = partsOf(text_).host;
    return host.empty() ? std::nullopt : std::optional<std::string>(host);
}

// An empty port, a non-digit, trailing characters or a value outside int give nullopt. For
// example, "8a" stops from_chars at "a", so end falls short.
std::optional<int> URL::port() const {
    const auto port = partsOf(text_).port;
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size()) {
        return std::nullopt;
    }
    return value;
}

// A bare "?" gives an empty string, while no "?" at all gives nullopt.
std::optional<std::string> URL::query() const {
    const auto parts = partsOf(text_);
    return parts.hasQuery ? std::optional<std::string>(parts.query) : std::nullopt;
}

}  // namespace tarlo::platform
