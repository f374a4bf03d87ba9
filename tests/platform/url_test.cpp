#include "tarlo/platform/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarlo::platform {
namespace {

using test::hex;
using test::unhex;

using namespace std::string_literals;

// Parsing

TEST(URLParsing, TextsThatAreNotAbsoluteAddressesGiveNoValue) {
    for (const std::string& text :
         {""s, "foo"s, "/path/only"s, "//host/path"s, "mailto:a@b.example"s,
          "https://exa mple.example/"s, "http://host:99999/"s, "https://"s, "http://host/a\0b"s}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::make(text).has_value());
        EXPECT_FALSE(URLComponents::make(text).has_value());
    }
}

TEST(URLParsing, ReadsTheParts) {
    struct Case {
        std::string text;
        std::string absolute;
        std::string scheme;
        std::optional<std::string> host;
        std::optional<int> port;
        std::string path;
        std::optional<std::string> query;
    };
    const std::vector<Case> cases = {
        // A custom scheme; the parser gives every address with an authority a path.
        {"tarlo-wallet://wallet.tarlo.example", "tarlo-wallet://wallet.tarlo.example/",
         "tarlo-wallet", "wallet.tarlo.example", std::nullopt, "/", std::nullopt},
        {"tarlo-app://callback/login?code=a%2Bb&state=1",
         "tarlo-app://callback/login?code=a%2Bb&state=1", "tarlo-app", "callback", std::nullopt,
         "/login", "code=a%2Bb&state=1"},
        {"HTTPS://user:secret@api.example:8443/a%20b/%C3%BC?x=1#part",
         "https://user:secret@api.example:8443/a%20b/%C3%BC?x=1#part", "https", "api.example", 8443,
         "/a b/\xC3\xBC", "x=1"},
        {"http://[::1]:8080/p", "http://[::1]:8080/p", "http", "::1", 8080, "/p", std::nullopt},
        {"http://127.0.0.1/a/../b?", "http://127.0.0.1/b", "http", "127.0.0.1", std::nullopt, "/b",
         std::nullopt},
        {"https://h.example/#only-a-fragment?x", "https://h.example/#only-a-fragment?x", "https",
         "h.example", std::nullopt, "/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = URL::make(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.absolute);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(URL::make(url->absoluteString()), url) << "normalising twice changes nothing";
    }
}

TEST(URLParsing, SchemesOfAnyLengthParse) {
    // RFC 3986 sets no length limit on a scheme: a client id of 36 letters already makes a
    // 41-character one.
    const std::string s35(35, 'a');
    const std::string s36(36, 'b');
    const std::string mixed = "tarlo" + std::string(36, 'C') + "d+e-f.G";
    const std::string huge = "x" + std::string(2000, 'y');
    struct Case {
        std::string text;
        std::string absolute;
        std::string scheme;
        std::optional<std::string> host;
        std::optional<int> port;
        std::string path;
        std::optional<std::string> query;
    };
    const std::vector<Case> cases = {
        {"tarlo" + s35 + "://com.example.host", "tarlo" + s35 + "://com.example.host/",
         "tarlo" + s35, "com.example.host", std::nullopt, "/", std::nullopt},
        {"tarlo" + s36 + "://com.example.host", "tarlo" + s36 + "://com.example.host/",
         "tarlo" + s36, "com.example.host", std::nullopt, "/", std::nullopt},
        {mixed + "://Com.Example.Host:8080/a/../b%20c?x=1&y#f",
         "tarlo" + std::string(36, 'c') + "d+e-f.g://Com.Example.Host:8080/b%20c?x=1&y#f",
         "tarlo" + std::string(36, 'c') + "d+e-f.g", "Com.Example.Host", 8080, "/b c", "x=1&y"},
        {huge + "://user@[::1]/p", huge + "://user@[::1]/p", huge, "::1", std::nullopt, "/p",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const auto url = URL::make(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.absolute);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(URL::make(url->absoluteString()), url) << "normalising twice changes nothing";

        auto components = URLComponents::make(c.text);
        ASSERT_TRUE(components.has_value());
        components->setPath("/back");
        components->setQueryItems({{"request_id", "R-1"}});
        const auto changed = components->url();
        ASSERT_TRUE(changed.has_value());
        EXPECT_EQ(changed->scheme(), c.scheme);
        EXPECT_EQ(changed->path(), "/back");
        EXPECT_EQ(changed->query(), "request_id=R-1");
    }
}

TEST(URLParsing, ALongSchemeDoesNotExcuseTheRestOfTheAddress) {
    const std::string longScheme = "tarlo" + std::string(40, 'a');
    for (const std::string& text : {
             longScheme + "_x://host/",      // "_" cannot be in a scheme
             "1" + longScheme + "://host/",  // nor can a scheme start with a digit
             longScheme + " ://host/",       // nor hold a space
             longScheme + "://ho st/",       // a bad host
             longScheme + "://host:99999/",  // a bad port
             longScheme + "://",             // no host
             longScheme + ":only-a-path",    // not "scheme://..."
             "x-tarlo-long-scheme" + std::string(30, 'z') + "://h/\0"s,  // an embedded NUL
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::make(text).has_value());
        EXPECT_FALSE(URLComponents::make(text).has_value());
    }
}

// Query items against python3's urllib.parse, an independent encoder and decoder. A Linux
// program runs python3; the Windows build has no python3 of its own to run.
#if !defined(_WIN32)

/// Runs a python3 program with the arguments (which must need no shell quoting beyond '...')
/// and returns what it printed; no value when it failed.
std::optional<std::string> runPython(const std::string& program,
                                     const std::vector<std::string>& arguments) {
    std::string command = "python3 -c '" + program + "'";
    for (const auto& argument : arguments) {
        command += " '" + argument + "'";
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) {
        output.append(buffer, n);
    }
    if (::pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

/// Texts that must come through a query exactly: the encoder's reserved characters, spaces,
/// unicode, a byte that is no UTF-8, and the characters left as they are.
const std::vector<std::string>& awkwardTexts() {
    static const std::vector<std::string> texts = {
        "+",
        "&",
        "=",
        "#",
        "%",
        " ",
        "a b+c&d=e#f%25g",
        "?@!$'()*,;[]",
        "\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC",
        "\xFF\x01",
        "",
        "AZaz09.-_~:/",
        "https://h.example/cb?x=1&y=2",
    };
    return texts;
}

TEST(URLQueryItems, PythonDecodesExactlyWhatSetQueryItemsEncoded) {
    auto components = URLComponents::make("https://api.example/v1/login");
    ASSERT_TRUE(components.has_value());
    std::vector<URLQueryItem> items;
    for (std::size_t i = 0; i < awkwardTexts().size(); ++i) {
        items.push_back({awkwardTexts()[i], awkwardTexts()[awkwardTexts().size() - 1 - i]});
    }
    components->setQueryItems(items);
    const auto url = components->url();
    ASSERT_TRUE(url.has_value());
    const auto query = url->query();
    ASSERT_TRUE(query.has_value());
    ASSERT_EQ(query->find('\''), std::string::npos);

    const auto output = runPython(
        "import sys, urllib.parse as p\n"
        "for k, v in p.parse_qsl(sys.argv[1], keep_blank_values=True, encoding=\"latin-1\"):\n"
        "    print(k.encode(\"latin-1\").hex(), v.encode(\"latin-1\").hex())\n",
        {*query});
    ASSERT_TRUE(output.has_value()) << "python3 failed";
    std::vector<URLQueryItem> decoded;
    std::size_t start = 0;
    while (start < output->size()) {
        const auto end = output->find('\n', start);
        const std::string line = output->substr(start, end - start);
        const auto space = line.find(' ');
        decoded.push_back({unhex(line.substr(0, space)), unhex(line.substr(space + 1))});
        start = end + 1;
    }
    EXPECT_EQ(decoded, items);
    EXPECT_EQ(components->queryItems(), items);
}

TEST(URLQueryItems, DecodesWhatPythonEncoded) {
    std::string pairs;
    std::vector<URLQueryItem> expected;
    for (const auto& text : awkwardTexts()) {
        pairs += " " + hex(text) + ":" + hex(text + "!");
        expected.push_back({text, text + "!"});
    }
    const auto query = runPython(
        "import sys, urllib.parse as p\n"
        "pairs = [tuple(bytes.fromhex(x) for x in a.split(\":\")) for a in sys.argv[1].split()]\n"
        "print(p.urlencode(pairs, quote_via=p.quote), end=\"\")\n",
        {pairs});
    ASSERT_TRUE(query.has_value()) << "python3 failed";
    const auto components = URLComponents::make("tarlo-app://callback/?" + *query);
    ASSERT_TRUE(components.has_value()) << *query;
    EXPECT_EQ(components->queryItems(), expected);
}

#endif  // !defined(_WIN32)

TEST(URLQueryItems, EncodingLeavesOnlyUnreservedCharactersColonAndSlash) {
    EXPECT_EQ(URLComponents::percentEncodeQueryComponent("AZaz09.-_~:/"), "AZaz09.-_~:/");
    EXPECT_EQ(URLComponents::percentEncodeQueryComponent("+&=#% ?@\xC3\xBC"),
              "%2B%26%3D%23%25%20%3F%40%C3%BC");
}

TEST(URLQueryItems, ReadsNamesWithoutValuesAndLeavesPlusAsItIs) {
    const auto components = URLComponents::make("https://h.example/?a&b=&&c=1+2&d=%zz#f");
    ASSERT_TRUE(components.has_value());
    const std::vector<URLQueryItem> expected = {
        {"a", std::nullopt}, {"b", ""}, {"c", "1+2"}, {"d", "%zz"}};
    EXPECT_EQ(components->queryItems(), expected);
}

TEST(URLQueryItems, SetQueryItemsReplacesTheWholeQueryAndKeepsTheFragment) {
    struct Case {
        std::vector<URLQueryItem> items;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{{"x", "1"}, {"flag", std::nullopt}, {"x", "2"}}, "https://h.example/p?x=1&flag&x=2#frag"},
        {{}, "https://h.example/p#frag"},
    };
    for (const auto& c : cases) {
        auto components = URLComponents::make("https://h.example/p?old=1&other=2#frag");
        ASSERT_TRUE(components.has_value());
        components->setQueryItems(c.items);
        const auto url = components->url();
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.expected);
    }
}

// Paths

TEST(URLComponentsPath, SetPathReplacesThePathAndEncodesWhatItMust) {
    struct Case {
        std::string path;
        std::string expectedAddress;
        std::string expectedPath;
    };
    const std::vector<Case> cases = {
        {"/v1/requests/abc", "https://h.example:8443/v1/requests/abc?q=1", "/v1/requests/abc"},
        {"a b/\xC3\xBC?#%", "https://h.example:8443/a%20b/%C3%BC%3F%23%25?q=1", "/a b/\xC3\xBC?#%"},
        {"", "https://h.example:8443/?q=1", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto components = URLComponents::make("https://h.example:8443/old/path?q=1");
        ASSERT_TRUE(components.has_value());
        components->setPath(c.path);
        EXPECT_EQ(components->path(), c.expectedPath);
        const auto url = components->url();
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.expectedAddress);
        EXPECT_EQ(url->path(), c.expectedPath);
    }
}

}  // namespace
}  // namespace tarlo::platform
