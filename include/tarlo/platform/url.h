// Addresses: a parsed URL, its components, and query items.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarlo/export.h"

namespace tarlo::platform {

/// One query item: a name and an optional value ("a" alone, or "a=b").
struct URLQueryItem {
    /// The item's name.
    std::string name;
    /// The item's value; absent for a name alone ("a", not "a=").
    std::optional<std::string> value;

    /// Equal when name and value are.
    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

/// A parsed, absolute address. Immutable; any scheme that RFC 3986 allows is accepted ("https",
/// "tarlo-wallet", ...), whatever its length. Schemes are case-insensitive: the parser writes
/// them in lower case, so compare a scheme of your own without regard to case.
/// Values are cheap to copy and safe to share between threads.
class TARLO_EXPORT URL {
public:
    /// Parses an absolute address ("scheme://authority..."). Returns no value when the text is
    /// not one (a relative reference, spaces, a bad port, "mailto:x"...).
    static std::optional<URL> make(std::string_view text);

    /// The whole address as text, as it was normalised by the parser: the scheme in lower
    /// case, "." and ".." segments resolved, and an empty path given as "/"
    /// ("tarlo-wallet://wallet.tarlo.example" reads back as
    /// "tarlo-wallet://wallet.tarlo.example/").
    const std::string& absoluteString() const { return text_; }
    /// The path, percent-decoded ("/" when the address names none).
    std::string path() const;
    /// The scheme, in lower case.
    std::string scheme() const;
    /// The host as written (an IPv6 literal without its brackets); no value when empty.
    std::optional<std::string> host() const;
    /// The port when the address states one.
    std::optional<int> port() const;
    /// The query, still percent-encoded, without the "?"; no value when there is none.
    std::optional<std::string> query() const;

    /// Equal when their texts are.
    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
    friend class URLComponents;
};

/// The parts of an address, to be changed and put together again.
class TARLO_EXPORT URLComponents {
public:
    /// Parses an address. Returns no value when the text is not an absolute address.
    static std::optional<URLComponents> make(std::string_view text);

    /// Replaces the path. The text is taken as a decoded path and percent-encoded where it must
    /// be ("%", "?", "#", spaces, non-ASCII bytes...); a "/" is put in front when it lacks one.
    void setPath(std::string_view path);
    /// Replaces the whole query with the items, in order. Names and values are percent-encoded
    /// so that a standard query decoder gets back exactly the original texts: only letters,
    /// digits and "-", ".", "_", "~", ":", "/" are left as they are. An empty list removes the
    /// query (no "?" is left behind).
    void setQueryItems(const std::vector<URLQueryItem>& items);
    /// The query items of the address, percent-decoded, in order (empty when there is no
    /// query). "name" alone gives an item with no value, "name=" one with an empty value.
    /// A "+" stays a "+": only percent escapes are decoded.
    std::vector<URLQueryItem> queryItems() const;
    /// The path, percent-decoded.
    std::string path() const;

    /// The address these components make, normalised as URL::make does; no value when they
    /// make none.
    std::optional<URL> url() const;

    /// Percent-encodes a query name or value as setQueryItems does.
    static std::string percentEncodeQueryComponent(std::string_view text);

private:
    URLComponents() = default;
    std::string text_;  // the current address, always in parsed, normalised form
};

}  // namespace tarlo::platform
