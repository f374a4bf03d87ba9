// The platform's URL parser, behind URL and URLComponents: it checks an absolute address and
// writes it in its normal form, scheme "://" authority path ["?" query] ["#" fragment], whose path
// starts with "/". Linux parses with libcurl's URL API; where libcurl is not used (Windows),
// parseAddressInCurlForm gives the same normal form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarlo::platform {

/// The normal form of an absolute address, as the platform's parser writes it; no value when the
/// text is not one. The text holds no NUL (the caller checks).
std::optional<std::string> parseAddress(std::string_view text);

/// The library's own parser, which accepts and writes what libcurl's URL API (7.88, with custom
/// schemes allowed) does: the scheme in lower case; the user information as written; a host name
/// percent-decoded, checked, and with "%" written as "%25"; a numeric IPv4 host in dotted decimal
/// (127.1 and 0x7f000001 are 127.0.0.1); an IPv6 host checked and shortened where it can be; a
/// port without leading zeros ("host:" has none); "." and ".." path segments resolved; an empty
/// query or fragment dropped. A "file:" address has no host (or "localhost") and no query.
std::optional<std::string> parseAddressInCurlForm(std::string_view text);

}  // namespace tarlo::platform
