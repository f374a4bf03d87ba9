// The library's own URL parser, written to libcurl's rules so that an address has one normal form
// on every platform (see url_parser.h). The rules are libcurl's where RFC 3986 leaves room: one to
// three slashes after the scheme, the characters a host name may hold, numeric IPv4 forms.
#include <array>
#include <cstdint>

#include "platform/url_parser.h"

namespace tarlo::platform {

namespace {

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexDigit(char c) {
    if (isDigit(c)) {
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

/// Control characters and the space are never part of an address; bytes above 0x7f may be.
bool hasJunk(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

/// The length of the scheme before the first ":"; 0 when the text starts with none. libcurl takes
/// letters, digits, "+", "-" and "." in any place, the first one included, up to 40 of them; a
/// longer scheme that starts with a letter, as RFC 3986 asks, has no limit here.
std::size_t schemeLength(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size() &&
           (isLetter(text[length]) || isDigit(text[length]) || text[length] == '+' ||
            text[length] == '-' || text[length] == '.')) {
        ++length;
    }
    if (length == 0 || length == text.size() || text[length] != ':') {
        return 0;
    }
    return isLetter(text.front()) || length <= 40 ? length : 0;
}

/// Whether the text starts with the prefix, regardless of the case of ASCII letters.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

/// RFC 3986 section 5.2.4, on a path that starts with "/".
std::string withoutDotSegments(std::string_view input) {
    std::string output;
    auto dropLastSegment = [&output] {
        const auto slash = output.rfind('/');
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            dropLastSegment();
        } else if (input == "/..") {
            input = "/";
            dropLastSegment();
        } else {
            const auto next = input.find('/', 1);
            const auto segment = input.substr(0, next);
            output.append(segment);
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

/// A number as C's strtoul reads it with base 0 ("0x1f" hexadecimal, "017" octal, else decimal),
/// at most 32 bits; no value when larger. `text` starts with a digit; `length` is what was read.
std::optional<std::uint64_t> readIPv4Part(std::string_view text, std::size_t* length) {
    int base = 10;
    std::size_t at = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        hexDigit(text[2]) >= 0) {
        base = 16;
        at = 2;
    } else if (text[0] == '0') {
        base = 8;
    }
    std::uint64_t value = 0;
    bool tooLarge = false;
    for (; at < text.size(); ++at) {
        const int digit = hexDigit(text[at]);
        if (digit < 0 || digit >= base) {
            break;
        }
        value = value * base + digit;
        tooLarge = tooLarge || value > 0xFFFFFFFFu;
        if (tooLarge) {
            value = 0x100000000u;  // stays above 32 bits without overflowing
        }
    }
    *length = at;
    if (tooLarge) {
        return std::nullopt;
    }
    return value;
}

/// The dotted decimal form of a host that is an IPv4 address in one of its numeric forms (a,
/// a.b, a.b.c, a.b.c.d); no value when it is a name.
std::optional<std::string> ipv4Address(std::string_view host) {
    std::array<std::uint64_t, 4> parts{};
    std::size_t count = 0;
    while (true) {
        if (host.empty() || !isDigit(host.front())) {
            return std::nullopt;
        }
        std::size_t length = 0;
        const auto part = readIPv4Part(host, &length);
        if (!part) {
            return std::nullopt;
        }
        parts[count++] = *part;
        host.remove_prefix(length);
        if (host.empty()) {
            break;
        }
        if (host.front() != '.' || count == 4) {
            return std::nullopt;
        }
        host.remove_prefix(1);
    }
    std::uint64_t address = 0;
    switch (count) {
        case 1:
            address = parts[0];
            break;
        case 2:
            if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) {
                return std::nullopt;
            }
            address = parts[0] << 24 | parts[1];
            break;
        case 3:
            if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) {
                return std::nullopt;
            }
            address = parts[0] << 24 | parts[1] << 16 | parts[2];
            break;
        default:
            if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFF || parts[3] > 0xFF) {
                return std::nullopt;
            }
            address = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
            break;
    }
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

/// Dotted decimal IPv4 as inet_pton reads it inside an IPv6 address: four decimal parts of at
/// most 255, without leading zeros.
bool readDottedQuad(std::string_view text, std::uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != '.') {
                return false;
            }
            text.remove_prefix(1);
        }
        std::size_t length = 0;
        unsigned value = 0;
        while (length < text.size() && isDigit(text[length]) && length < 4) {
            value = value * 10 + unsigned(text[length] - '0');
            ++length;
        }
        if (length == 0 || value > 255 || (length > 1 && text[0] == '0')) {
            return false;
        }
        bytes[i] = static_cast<std::uint8_t>(value);
        text.remove_prefix(length);
    }
    return text.empty();
}

/// An IPv6 address in text form, read as inet_pton(AF_INET6) reads it.
std::optional<std::array<std::uint16_t, 8>> readIPv6(std::string_view text) {
    std::array<std::uint16_t, 8> words{};
    std::size_t count = 0;
    std::optional<std::size_t> gap;  // where "::" stands
    if (text.starts_with("::")) {
        gap = 0;
        text.remove_prefix(2);
    } else if (text.starts_with(":")) {
        return std::nullopt;
    }
    while (!text.empty()) {
        const auto end = text.find(':');
        const auto group = text.substr(0, end);
        if (group.find('.') != std::string_view::npos) {
            std::uint8_t bytes[4];
            if (end != std::string_view::npos || count > 6 || !readDottedQuad(group, bytes)) {
                return std::nullopt;
            }
            words[count++] = std::uint16_t(bytes[0] << 8 | bytes[1]);
            words[count++] = std::uint16_t(bytes[2] << 8 | bytes[3]);
            text = {};
            break;
        }
        if (group.empty() || group.size() > 4 || count == 8) {
            return std::nullopt;
        }
        std::uint16_t word = 0;
        for (const char c : group) {
            const int digit = hexDigit(c);
            if (digit < 0) {
                return std::nullopt;
            }
            word = std::uint16_t(word << 4 | digit);
        }
        words[count++] = word;
        if (end == std::string_view::npos) {
            text = {};
        } else if (text.substr(end).starts_with("::")) {
            if (gap) {
                return std::nullopt;
            }
            gap = count;
            text.remove_prefix(end + 2);
        } else {
            text.remove_prefix(end + 1);
            if (text.empty()) {
                return std::nullopt;  // a trailing single ":"
            }
        }
    }
    if (gap) {
        if (count == 8) {
            return std::nullopt;
        }
        std::array<std::uint16_t, 8> expanded{};
        const std::size_t tail = count - *gap;
        std::copy(words.begin(), words.begin() + *gap, expanded.begin());
        std::copy(words.begin() + *gap, words.begin() + count, expanded.end() - tail);
        return expanded;
    }
    if (count != 8) {
        return std::nullopt;
    }
    return words;
}

/// The text form inet_ntop(AF_INET6) writes: lower-case hexadecimal, the first longest run of
/// two or more zero words as "::", an IPv4-compatible or -mapped address in dotted decimal.
std::string writeIPv6(const std::array<std::uint16_t, 8>& words) {
    std::size_t bestBase = 8, bestLength = 0;
    for (std::size_t i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && words[j] == 0) {
            ++j;
        }
        if (j - i > bestLength) {
            bestBase = i;
            bestLength = j - i;
        }
        i = j;
    }
    if (bestLength < 2) {
        bestBase = 8;
        bestLength = 0;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i >= bestBase && i < bestBase + bestLength) {
            if (i == bestBase) {
                out.push_back(':');
            }
            continue;
        }
        if (i != 0) {
            out.push_back(':');
        }
        if (i == 6 && bestBase == 0 &&
            (bestLength == 6 || (bestLength == 5 && words[5] == 0xFFFF))) {
            out += std::to_string(words[6] >> 8) + "." + std::to_string(words[6] & 0xFF) + "." +
                   std::to_string(words[7] >> 8) + "." + std::to_string(words[7] & 0xFF);
            return out;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (words[i] >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
    }
    if (bestBase + bestLength == 8) {
        out.push_back(':');
    }
    return out;
}

/// A bracketed IPv6 host ("[...]"), with a zone after "%" or "%25"; written back shortened when
/// the standard form is shorter, the zone after "%25".
std::optional<std::string> ipv6Host(std::string_view host) {
    if (host.size() < 4) {
        return std::nullopt;
    }
    std::string_view inner = host.substr(1, host.size() - 2);
    const auto length = inner.find_first_not_of("0123456789abcdefABCDEF:.");
    std::optional<std::string_view> zone;
    std::string_view address = inner.substr(0, length);
    if (length != std::string_view::npos) {
        if (inner[length] != '%') {
            return std::nullopt;
        }
        std::string_view rest = inner.substr(length + 1);
        if (rest.size() > 2 && rest.starts_with("25")) {
            rest.remove_prefix(2);
        }
        if (rest.empty() || rest.size() > 15) {
            return std::nullopt;
        }
        zone = rest;
    }
    const auto words = readIPv6(address);
    if (!words) {
        return std::nullopt;
    }
    std::string written(address);
    if (auto standard = writeIPv6(*words); standard.size() < written.size()) {
        written = std::move(standard);
    }
    return "[" + written + (zone ? "%25" + std::string(*zone) : "") + "]";
}

/// A host name: percent-decoded (a "%" without two hexadecimal digits stays), refused when it
/// then holds a control character or a character no host name may hold, written with "%" as
/// "%25".
std::optional<std::string> hostName(std::string_view host) {
    std::string decoded;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size() && hexDigit(host[i + 1]) >= 0 &&
            hexDigit(host[i + 2]) >= 0) {
            decoded.push_back(
                static_cast<char>(hexDigit(host[i + 1]) * 16 + hexDigit(host[i + 2])));
            i += 2;
        } else {
            decoded.push_back(host[i]);
        }
        if (static_cast<unsigned char>(decoded.back()) < 0x20) {
            return std::nullopt;
        }
    }
    if (decoded.find_first_of(" /:#?!@{}[]\\$'\"^`*<>=;,+&()") != std::string::npos) {
        return std::nullopt;
    }
    std::string written;
    for (const char c : decoded) {
        if (c == '%') {
            written += "%25";
        } else {
            written.push_back(c);
        }
    }
    return written;
}

/// host[:port] in normal form.
std::optional<std::string> hostAndPort(std::string_view text) {
    std::string_view host = text;
    std::optional<std::string_view> port;
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                return std::nullopt;
            }
            port = text.substr(close + 2);
        }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    std::string portText;
    if (port && !port->empty()) {
        unsigned long value = 0;
        for (const char c : *port) {
            if (!isDigit(c)) {
                return std::nullopt;
            }
            value = value * 10 + unsigned(c - '0');
            if (value > 0xFFFF) {
                return std::nullopt;
            }
        }
        portText = ":" + std::to_string(value);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> written;
    if (host.front() == '[') {
        written = ipv6Host(host);
    } else if (auto ipv4 = ipv4Address(host)) {
        written = std::move(ipv4);
    } else {
        written = hostName(host);
    }
    if (!written) {
        return std::nullopt;
    }
    return *written + portText;
}

/// Splits "path[?query][#fragment]" and writes it in normal form; an empty query or fragment is
/// dropped, and a "file:" address drops its query.
std::string pathQueryAndFragment(std::string_view rest, bool keepQuery) {
    std::string_view fragment;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    std::string out = rest.empty() ? std::string("/") : withoutDotSegments(rest);
    if (keepQuery && !query.empty()) {
        out.push_back('?');
        out.append(query);
    }
    if (!fragment.empty()) {
        out.push_back('#');
        out.append(fragment);
    }
    return out;
}

/// A letter, ":" or "|", then "/", "\" or the end: a Windows drive, which a file: address on
/// Linux may not name.
bool startsWithDrive(std::string_view text) {
    return text.size() >= 2 && isLetter(text[0]) && (text[1] == ':' || text[1] == '|') &&
           (text.size() == 2 || text[2] == '/' || text[2] == '\\');
}

std::optional<std::string> fileAddress(std::string_view text) {
    if (text.size() <= 6) {
        return std::nullopt;  // "file:/" and shorter
    }
    std::string_view path = text.substr(5);
    if (path.starts_with("//")) {
        path.remove_prefix(2);
        if (path.empty() || (path.front() != '/' && !startsWithDrive(path))) {
            if (startsWithNoCase(path, "localhost/") || path.starts_with("127.0.0.1/")) {
                path.remove_prefix(9);
            } else {
                return std::nullopt;  // another machine's file
            }
        }
    }
    if ((path.starts_with("/") && startsWithDrive(path.substr(1))) || startsWithDrive(path)) {
        return std::nullopt;
    }
    // What is left of the path once the query and fragment are split off: libcurl writes a bare
    // "/" as no path at all, which names no file.
    const auto end = path.find_first_of("?#");
    if (path.substr(0, end) == "/") {
        return std::nullopt;
    }
    std::string_view fragment;
    if (const auto hash = path.find('#'); hash != std::string_view::npos) {
        fragment = path.substr(hash + 1);
    }
    std::string out = "file://" + withoutDotSegments(path.substr(0, end));
    if (!fragment.empty()) {
        out.push_back('#');
        out.append(fragment);
    }
    return out;
}

}  // namespace

std::optional<std::string> parseAddressInCurlForm(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || hasJunk(text)) {
        return std::nullopt;
    }
    const auto length = schemeLength(text);
    if (length == 0) {
        return std::nullopt;
    }
    std::string scheme(text.substr(0, length));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (scheme == "file") {
        return fileAddress(text);
    }
    std::string_view rest = text.substr(length + 1);
    std::size_t slashes = 0;
    while (slashes < rest.size() && slashes < 4 && rest[slashes] == '/') {
        ++slashes;
    }
    if (slashes < 1 || slashes > 3) {
        return std::nullopt;
    }
    rest.remove_prefix(slashes);
    const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);
    if (authority.empty()) {
        return std::nullopt;
    }
    std::string out = scheme + "://";
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        out.append(authority.substr(0, at + 1));  // the user information, as written
        authority.remove_prefix(at + 1);
    }
    const auto host = hostAndPort(authority);
    if (!host) {
        return std::nullopt;
    }
    out += *host;
    out += pathQueryAndFragment(rest, true);
    return out;
}

}  // namespace tarlo::platform
