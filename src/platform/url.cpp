// Addresses on the platform's URL parser (platform/url_parser.h). The parser validates and
// normalises an address once, when it is made; the accessors then split the normalised text,
// which always has the form scheme "://" authority path ["?" query] ["#" fragment] with a path
// starting with "/".
#include "tarlo/platform/url.h"

#include <charconv>
#include <memory>

#include "platform/url_parser.h"

namespace tarlo::platform {

namespace {

/// The normalised text of an absolute address; it parses to itself. The parser does not always
/// give back a text it accepts again ("file:x" reads back as "file://x", whose host it then
/// refuses; "file:///" as "file://(nil)"): such addresses are refused. A text that is already in
/// its normalised form needs no second parse.
std::optional<std::string> normalisedAddress(std::string_view text) {
    // The parser wants no NUL inside: an embedded NUL is never part of an address.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    auto normalised = parseAddress(text);
    if (!normalised || (*normalised != text && parseAddress(*normalised) != normalised)) {
        return std::nullopt;
    }
    return normalised;
}

/// Offsets of the parts of a normalised address.
struct AddressLayout {
    std::size_t schemeEnd = 0;       // the ":" after the scheme
    std::size_t authorityBegin = 0;  // after "://"
    std::size_t pathBegin = 0;       // end of the authority
    std::size_t pathEnd = 0;         // "?", "#" or the end
    std::size_t queryEnd = 0;        // "#" or the end (== pathEnd when there is no query)
    bool hasQuery = false;
};

AddressLayout layoutOf(std::string_view text) {
    AddressLayout layout;
    layout.schemeEnd = text.find(':');
    layout.authorityBegin = layout.schemeEnd + 3;  // libcurl only accepts "scheme://..."
    layout.pathBegin = text.find_first_of("/?#", layout.authorityBegin);
    if (layout.pathBegin == std::string_view::npos) {
        layout.pathBegin = text.size();
    }
    layout.pathEnd = text.find_first_of("?#", layout.pathBegin);
    if (layout.pathEnd == std::string_view::npos) {
        layout.pathEnd = text.size();
    }
    layout.hasQuery = layout.pathEnd < text.size() && text[layout.pathEnd] == '?';
    layout.queryEnd = layout.hasQuery ? text.find('#', layout.pathEnd) : layout.pathEnd;
    if (layout.queryEnd == std::string_view::npos) {
        layout.queryEnd = text.size();
    }
    return layout;
}

/// host[:port] without the user information.
std::string_view hostAndPort(std::string_view text, const AddressLayout& layout) {
    std::string_view authority =
        text.substr(layout.authorityBegin, layout.pathBegin - layout.authorityBegin);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return authority;
}

/// Splits host[:port] at the port's ":" (an IPv6 literal keeps its brackets here).
std::pair<std::string_view, std::optional<std::string_view>> splitPort(std::string_view hostPort) {
    const auto bracket = hostPort.rfind(']');
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        return {hostPort, std::nullopt};
    }
    return {hostPort.substr(0, colon), hostPort.substr(colon + 1)};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// Decodes "%XX" escapes; a "%" not followed by two hex digits is kept as it is. "+" is kept.
std::string percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool keptInQueryComponent(unsigned char c) {
    return isUnreserved(c) || c == ':' || c == '/';
}

/// Characters a path segment may hold as they are (RFC 3986 pchar) and the "/" between segments.
bool keptInPath(unsigned char c) {
    if (isUnreserved(c)) {
        return true;
    }
    switch (c) {
        case '/':
        case ':':
        case '@':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

template <typename Keep>
void appendPercentEncoded(std::string& out, std::string_view text, Keep keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

std::string decodedPath(std::string_view text) {
    const auto layout = layoutOf(text);
    return percentDecode(text.substr(layout.pathBegin, layout.pathEnd - layout.pathBegin));
}

}  // namespace

std::optional<URL> URL::make(std::string_view text) {
    auto normalised = normalisedAddress(text);
    if (!normalised) {
        return std::nullopt;
    }
    return URL(std::move(*normalised));
}

std::string URL::path() const {
    return decodedPath(text_);
}

std::string URL::scheme() const {
    return text_.substr(0, layoutOf(text_).schemeEnd);
}

std::optional<std::string> URL::host() const {
    auto host = splitPort(hostAndPort(text_, layoutOf(text_))).first;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    return std::string(host);
}

std::optional<int> URL::port() const {
    const auto port = splitPort(hostAndPort(text_, layoutOf(text_))).second;
    if (!port || port->empty()) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (error != std::errc() || end != port->data() + port->size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> URL::query() const {
    const auto layout = layoutOf(text_);
    if (!layout.hasQuery) {
        return std::nullopt;
    }
    return text_.substr(layout.pathEnd + 1, layout.queryEnd - layout.pathEnd - 1);
}

std::optional<URLComponents> URLComponents::make(std::string_view text) {
    auto normalised = normalisedAddress(text);
    if (!normalised) {
        return std::nullopt;
    }
    URLComponents components;
    components.text_ = std::move(*normalised);
    return components;
}

void URLComponents::setPath(std::string_view path) {
    const auto layout = layoutOf(text_);
    std::string encoded;
    encoded.reserve(path.size() + 1);
    if (path.empty() || path.front() != '/') {
        encoded.push_back('/');  // an address with an authority has an absolute path
    }
    appendPercentEncoded(encoded, path, keptInPath);
    text_.replace(layout.pathBegin, layout.pathEnd - layout.pathBegin, encoded);
}

void URLComponents::setQueryItems(const std::vector<URLQueryItem>& items) {
    const auto layout = layoutOf(text_);
    std::string query;
    for (const auto& item : items) {
        query.push_back(query.empty() ? '?' : '&');
        appendPercentEncoded(query, item.name, keptInQueryComponent);
        if (item.value) {
            query.push_back('=');
            appendPercentEncoded(query, *item.value, keptInQueryComponent);
        }
    }
    text_.replace(layout.pathEnd, layout.queryEnd - layout.pathEnd, query);
}

std::vector<URLQueryItem> URLComponents::queryItems() const {
    const auto layout = layoutOf(text_);
    std::vector<URLQueryItem> items;
    if (!layout.hasQuery) {
        return items;
    }
    std::string_view query(text_);
    query = query.substr(layout.pathEnd + 1, layout.queryEnd - layout.pathEnd - 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const auto equals = pair.find('=');
        URLQueryItem item{percentDecode(pair.substr(0, equals)), std::nullopt};
        if (equals != std::string_view::npos) {
            item.value = percentDecode(pair.substr(equals + 1));
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::string URLComponents::path() const {
    return decodedPath(text_);
}

std::optional<URL> URLComponents::url() const {
    // Parsed again so that a URL made here equals one made from the same text.
    auto normalised = normalisedAddress(text_);
    if (!normalised) {
        return std::nullopt;
    }
    return URL(std::move(*normalised));
}

std::string URLComponents::percentEncodeQueryComponent(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size());
    appendPercentEncoded(encoded, text, keptInQueryComponent);
    return encoded;
}

}  // namespace tarlo::platform
