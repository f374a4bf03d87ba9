// The addresses other applications hand to the open-URL entry points, and address parsing.
// Input: client id, bundle identifier (or none), query items, a path, then the address text.
// Properties:
//  - the library's own redirect URI comes back: parsed, with any path and query items set on
//    it, and with its scheme and host in upper case, every open-URL entry point takes it;
//  - foreign addresses do not: one whose text does not start with the redirect URI's scheme and
//    "://" (in any case), and the redirect URI behind another scheme, inside another address's
//    query, with a longer scheme or a longer host;
//  - the open-URL entry points agree with each other;
//  - an address that URL::make accepts is also accepted by URLComponents::make, both give the
//    same address, and parsing the normalised text again changes nothing;
//  - query items and a path set on the components are read back unchanged, and the deep link
//    built from them carries the query items to the wallet unchanged.
#include <algorithm>
#include <cctype>

#include "fuzz_support.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"

namespace {

using namespace tarlo;
using fuzz::check;
using platform::URL;
using platform::URLComponents;
using platform::URLQueryItem;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string upperCased(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

/// The items a query holds once written: an item with an empty name and no value leaves nothing.
std::vector<URLQueryItem> readable(const std::vector<URLQueryItem>& items) {
    std::vector<URLQueryItem> kept;
    std::copy_if(items.begin(), items.end(), std::back_inserter(kept),
                 [](const URLQueryItem& item) { return !item.name.empty() || item.value; });
    return kept;
}

AuthManager& manager() {
    static AuthManager& instance = *new AuthManager();  // lives for the whole run
    return instance;
}

/// Asks every open-URL entry point; they must agree. Nothing waits, so nothing is resumed.
bool takenBack(const URL& url) {
    const bool taken = manager().application(nullptr, url);
    check(manager().applicationObjc(nullptr, url) == taken, "the text-key form agrees",
          url.absoluteString());
    check(manager().application(nullptr, url, std::nullopt, {}) == taken, "the legacy form agrees",
          url.absoluteString());
    manager().scene(nullptr, {OpenURLContext{url}});  // no effect, no crash
    return taken;
}

/// An address that does not start with the redirect URI's scheme and "://" is not ours.
void checkForeignAddress(const URL& url) {
    const std::string redirect = AuthManager::makeRedirectURI();
    const auto separator = redirect.find("://");
    if (!takenBack(url)) {
        return;
    }
    check(!redirect.empty() && separator != std::string::npos &&
              startsWithIgnoringCase(url.absoluteString(), redirect.substr(0, separator + 3)),
          "an address on another scheme is taken back", url.absoluteString() + "\n" + redirect);
}

/// Whether the client id's first piece can follow "tarlo" in a URL scheme (RFC 3986).
bool formsScheme(std::string_view clientId) {
    const auto piece = clientId.substr(0, clientId.find('.'));
    return std::all_of(piece.begin(), piece.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    });
}

/// The library's own redirect URI, with the wallet's path and query items, comes back; the
/// same text hidden in or glued to something else does not.
void checkOwnRedirect(std::string_view clientId, const std::vector<URLQueryItem>& items,
                      std::string_view path) {
    const std::string redirect = AuthManager::makeRedirectURI();
    for (const std::string& foreign : {"x" + redirect, "https://evil.example/?next=" + redirect,
                                       "https://evil.example/" + redirect}) {
        if (auto url = URL::make(foreign)) {
            check(!takenBack(*url), "a foreign address is taken back", foreign);
        }
    }
    auto own = URLComponents::make(redirect);
    if (!own || !formsScheme(clientId)) {
        return;  // a round trip with this client id is refused when it starts
    }
    auto itself = own->url();
    check(itself && takenBack(*itself), "the redirect URI itself is taken back", redirect);
    own->setPath(path);
    own->setQueryItems(items);
    if (auto back = own->url()) {
        check(takenBack(*back), "the redirect URI with a path and query is taken back",
              back->absoluteString());
    }
    // With a plain host name after "://" (as a bundle identifier is), changing the case keeps
    // the address ours, and a longer host or a port makes it foreign.
    const std::string_view host = std::string_view(redirect).substr(redirect.find("://") + 3);
    const bool plainHost = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    });
    if (!plainHost) {
        return;
    }
    if (auto upper = URL::make(upperCased(redirect))) {
        check(takenBack(*upper), "the redirect URI in upper case is taken back", redirect);
    }
    for (const std::string& foreign :
         {redirect + "x", redirect + "-evil.example", redirect + ":1",
          redirect.substr(0, redirect.size() - host.size()) + "x@" + std::string(host)}) {
        if (auto url = URL::make(foreign)) {
            check(!takenBack(*url), "a foreign address is taken back", foreign);
        }
    }
}

void checkParsing(std::string_view text, const std::vector<URLQueryItem>& items,
                  std::string_view path) {
    auto url = URL::make(text);
    auto components = URLComponents::make(text);
    check(url.has_value() == components.has_value(), "URL and URLComponents accept the same texts",
          text);
    if (!url) {
        return;
    }
    check(components->url() == url, "the components give the address back", text);
    auto again = URL::make(url->absoluteString());
    check(again == url, "a normalised address parses to itself", url->absoluteString());
    check(url->path() == components->path(), "the address and its components have the same path",
          text);
    (void)url->scheme();
    (void)url->host();
    (void)url->port();
    (void)url->query();
    checkForeignAddress(*url);

    components->setQueryItems(items);
    check(components->queryItems() == readable(items), "query items are read back as set",
          url->absoluteString());
    components->setPath(path);
    std::string expectedPath =
        path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
    check(components->path() == expectedPath, "the path is read back as set", expectedPath);
    check(components->queryItems() == readable(items), "setting the path keeps the query",
          url->absoluteString());

    // libcurl leaves the query out of a file: address, so only other schemes carry items.
    auto link = AuthManager::makeDeepLink(text, path, items);
    if (link && link->scheme() != "file") {
        auto parsed = URLComponents::make(link->absoluteString());
        check(parsed.has_value(), "the deep link parses", link->absoluteString());
        check(parsed->queryItems() == readable(items),
              "the deep link carries the query items unchanged", link->absoluteString());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ByteReader input(fuzz::asText(data, size));
    std::string clientId(input.text());
    TarloApp::shared().configure(TarloConfigure(clientId, 2, "http://127.0.0.1:1", std::nullopt));
    if (input.flag()) {
        platform::Bundle::setMain(
            platform::Bundle::withInfoDictionary(std::string(input.text()), {}));
    } else {
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary(std::nullopt, {}));
    }
    std::vector<URLQueryItem> items;
    for (unsigned count = input.choice(4); count > 0; --count) {
        URLQueryItem item{std::string(input.text()), std::nullopt};
        if (input.flag()) {
            item.value = std::string(input.text());
        }
        items.push_back(std::move(item));
    }
    std::string path(input.text());
    checkOwnRedirect(clientId, items, path);
    checkParsing(input.rest(), items, path);
    return 0;
}
