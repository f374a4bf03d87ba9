// The addresses other applications hand to the open-URL entry points, and address parsing.
// Input: client id, bundle identifier (or none), query items, a path, then the address text.
// Properties:
//  - every open-URL entry point answers exactly whether the address's text contains the
//    redirect URI, found by a plain substring search;
//  - an address that URL::make accepts is also accepted by URLComponents::make, both give the
//    same address, and parsing the normalised text again changes nothing;
//  - query items and a path set on the components are read back unchanged, and the deep link
//    built from them carries the query items to the wallet unchanged.
#include <algorithm>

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

bool containsPlainly(std::string_view text, std::string_view piece) {
    return !piece.empty() &&
           std::search(text.begin(), text.end(), piece.begin(), piece.end()) != text.end();
}

/// The items a query holds once written: an item with an empty name and no value leaves nothing.
std::vector<URLQueryItem> readable(const std::vector<URLQueryItem>& items) {
    std::vector<URLQueryItem> kept;
    std::copy_if(items.begin(), items.end(), std::back_inserter(kept),
                 [](const URLQueryItem& item) { return !item.name.empty() || item.value; });
    return kept;
}

void checkEntryPoints(const URL& url) {
    static AuthManager& manager = *new AuthManager();  // lives for the whole run
    const std::string redirect = AuthManager::makeRedirectURI();
    const bool expected = containsPlainly(url.absoluteString(), redirect);
    check(manager.application(nullptr, url) == expected, "the open-URL test is a substring search",
          url.absoluteString() + "\n" + redirect);
    check(manager.applicationObjc(nullptr, url) == expected, "the text-key form agrees",
          url.absoluteString());
    check(manager.application(nullptr, url, std::nullopt, {}) == expected, "the legacy form agrees",
          url.absoluteString());
    manager.scene(nullptr, {OpenURLContext{url}});  // nothing waits: no effect, no crash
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
    checkEntryPoints(*url);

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
    checkParsing(input.rest(), items, path);
    return 0;
}
