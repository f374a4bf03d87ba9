// The library's own URL parser (used where libcurl is not) against libcurl's URL API itself, the
// parser it stands in for: every text of a table and of a large generated sample must be accepted
// or refused alike, and accepted ones must give the same normal form.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/url_parser.h"

namespace tarlo::platform {
namespace {

using namespace std::string_literals;

/// What URL::make keeps of a parser's answer: the normal form when it parses to itself.
std::optional<std::string> settled(std::optional<std::string> (*parse)(std::string_view),
                                   const std::string& text) {
    auto normalised = parse(text);
    if (!normalised || (*normalised != text && parse(*normalised) != normalised)) {
        return std::nullopt;
    }
    return normalised;
}

void expectSameAsCurl(const std::string& text) {
    EXPECT_EQ(settled(parseAddressInCurlForm, text), settled(parseAddress, text))
        << "for the text: " << text;
}

TEST(OwnURLParser, AgreesWithLibcurlOnTheAwkwardCases) {
    const std::vector<std::string> texts = {
        // Slashes after the scheme, and schemes.
        "http:/host",
        "http:///host",
        "http:////host",
        "mailto:a@b",
        "X-Y://h/",
        "a+b.c-d://h/",
        "1x://h/",
        "+x://h/",
        ".x://h/",
        "-://h/",
        "1://h/",
        std::string(40, '1') + "://h/",
        std::string(41, '1') + "://h/",
        "file://LocalHost/a",
        "x\xC3://h/",
        "://h/",
        "x:",
        "x://",
        // Ports.
        "x://h:",
        "x://h:0080/",
        "x://h:-1/",
        "x://h:0/",
        "x://h:65535/",
        "x://h:65536/",
        "x://h:1a/",
        "x://h:+1/",
        "x://h:99999999999999999999/",
        "x://h:00000000000000000000080/",
        "x://[::1]:/p",
        "x://[::1]x/",
        "x://[::1/",
        "x://[::1]%20/",
        "x://h:8080",
        // IPv4 in its numeric forms.
        "x://127.1/",
        "x://0x7f.1/",
        "x://2130706433/",
        "x://08/",
        "x://1.2.3.256/",
        "x://0/",
        "x://0x/",
        "x://4294967296/",
        "x://4294967295/",
        "x://1.16777216/",
        "x://01.02.03.04/",
        "x://1.2.3/",
        "x://0x100.1/",
        "x://1.0x1000000/",
        "x://1.0xffffff/",
        "x://00/",
        "x://0x7F000001/",
        "x://1e2/",
        "x://077777777777/",
        "x://1.2.3.4.5/",
        "x://1..2/",
        "x://.1.2.3/",
        "x://0xFFFFFFFF/",
        "x://0xffffffff1/",
        "x://18446744073709551616/",
        "x://1.2.3.4./",
        "x://%31.2.3.4/",
        // IPv6.
        "x://[0:0::1]/",
        "x://[::FFFF:1.2.3.4]/",
        "x://[fe80::1%25eth0]/",
        "x://[fe80::1%eth0]/",
        "x://[::]/",
        "x://[1:2:3:4:5:6:7:8]/",
        "x://[1:0:0:2:0:0:0:3]/",
        "x://[1:2:3:4:5:6:7::]/",
        "x://[::1.2.3.4]/",
        "x://[1::2::3]/",
        "x://[g::1]/",
        "x://[0:0:0:0:0:0:0:2]/",
        "x://[::102:304]/",
        "x://[0:0:0:0:0:0:102:304]/",
        "x://[0:0:0:0:0:1:102:304]/",
        "x://[1::]/",
        "x://[0:0:1:0:0:0:0:0]/",
        "x://[1:0:1:0:1:0:1:0]/",
        "x://[00001::]/",
        "x://[::01.2.3.4]/",
        "x://[::256.2.3.4]/",
        "x://[::1.2.3]/",
        "x://[::1%25]/",
        "x://[::1%2525x]/",
        "x://[::1%25abcdefghijklmnopq]/",
        "x://[::1%x]/",
        "x://[1:2:3:4:5:6:7:8:9]/",
        "x://[0:0:0:0:0:ffff:c0a8:101]/",
        "x://[A::B]/",
        "x://[0::0]/",
        "x://[1:0:0:0:0:0:0:0]/",
        "x://[fe80::1%eth0]:90/",
        "x://[v1.x]/",
        "x://[:1]/",
        "x://[1:]/",
        "x://[1:2:3:4:5:6:7:8::]/",
        "x://[::1]]/",
        "x://[]/",
        "x://[1:2:3:4:5:6:1.2.3.4]/",
        "x://[1:2:3:4:5:6:7:1.2.3.4]/",
        "x://[::ffff:0:0]/",
        // Host names.
        "x://H%41st/",
        "x://h%25/",
        "x://h%2fx/",
        "x://h%20x/",
        "x://h%00/",
        "x://h%zz/",
        "x://h%/",
        "x://h%C3%A9/",
        "x://h%7e/",
        "x://h%2e/",
        "x://h%7f/",
        "x://h%1f/",
        "x://h\xC3\xA9/",
        "x://h_x/",
        "x://h!x/",
        "x://ho`st/",
        "x://h~s/",
        "x://h|/",
        "x://h\\a/",
        "x://h.:80/",
        "x://.h/",
        "x://h..x/",
        "x://-h/",
        "x://H.EXAMPLE/",
        // User information.
        "x://u:p@h/",
        "x://u;o@h/",
        "imap://u;AUTH=x@h/",
        "x://@h/",
        "x://:@h/",
        "x://a@b@h/",
        "x://u:p:q@h/",
        "x://u@/",
        "x://:80/",
        "x://u:p@[::1]:8/",
        // Paths, queries, fragments.
        "x://h/#",
        "x://h/?#",
        "x://h/a?b?c#d#e",
        "x://h/%zz",
        "x://h/\xC3\xA9",
        "x://h/a b",
        "x://h/..",
        "x://h/a/./b/.",
        "x://h/a/b/..",
        "x://h/a/%2e%2e/b",
        "x://h?q",
        "x://h#f",
        "x://h/\\a",
        "x://h/a/../../..",
        "x://h/./a",
        "x://h/a/.b/..c",
        "x://h/?",
        "x://h/a\x7f",
        "x://h/a\x01",
        "x://h/a\tb",
        "x://h/\x80",
        "x://h/a/..//b",
        "x://h//a/../b",
        "x://[::1]",
        "x://h?",
        "x://h#",
        "x://h/p#f?q",
        "x://h/A/%2E/b",
        "x://h/a/.",
        "x://h/..a/b",
        "x://h/a..//",
        "x://h/a/b/./../c",
        "x://[::1]/#",
        "x://h/.?q",
        "x://h/a/..?q#f",
        // file: addresses.
        "file:x",
        "file:///",
        "file:///a/b",
        "file://host/a",
        "FILE:///a",
        "file:ab",
        "file:/c:/x",
        "file:c:/x",
        "file:/c|",
        "file:///c:",
        "file:///a/..",
        "file:/",
        "file:///a/",
        "file:/a",
        "file:a",
        "file://localhost/a",
        "file://LOCALHOST/a",
        "file:////a",
        "file://",
        "file:///a?q#f",
        "file:///a/../b",
        "file://localhost",
        "file:///C:/x",
        "file:///?q",
        "file:///#f",
        "file://127.0.0.1/a",
        "file:///a#",
        "file:///a b",
        "file://localhost/",
        // The library's own addresses.
        "tarlo-wallet://wallet.tarlo.example",
        "tarlo-app://callback/login?code=a%2Bb&state=1",
        "HTTPS://user:secret@api.example:8443/a%20b/%C3%BC?x=1#part",
        "http://127.0.0.1/a/../b?",
        "https://h.example/#only-a-fragment?x",
        "",
    };
    for (const auto& text : texts) {
        expectSameAsCurl(text);
    }
}

/// Texts put together from pieces of every part, each piece chosen at random from those that
/// libcurl treats differently; the seed is fixed, so every run checks the same texts.
TEST(OwnURLParser, AgreesWithLibcurlOnGeneratedAddresses) {
    const std::vector<std::vector<std::string>> pieces = {
        {"x", "HTTPS", "file", "tarlo-app", "a+b.c-d", "1x", ""},
        {":", ":/", "://", ":///", ":////", "//"},
        {"", "u@", "u:p@", "@", ":@", "a@b@", "u;o@", "%40@"},
        {"h",    "H.Example",   "127.1",    "0x7f.0.0.1", "[::1]", "[0:0::1]",   "[fe80::1%25e]",
         "[::1", "h%41",        "h%",       "h%2f",       "h!",    "h|",         "h\xC3\xA9",
         "",     "localhost",   "1.2.3.4.", "08",         "[::]",  "[1:2::3:4]", "4294967295",
         "h_x",  "[1::1.2.3.4]"},
        {"", ":", ":80", ":0080", ":65536", ":x", ":0", ":65535"},
        {"", "/", "/a", "/a/../b", "/./", "/..", "//", "/a%20b", "/%zz", "/a/.", "/\xC3\xBC",
         "/a b", "/c:/x", "a"},
        {"", "?", "?q", "?a=1&b", "?#", "?x?y"},
        {"", "#", "#f", "#f?q", "#a#b"},
    };
    std::mt19937 random(20261216);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (const auto& choices : pieces) {
            text += choices[random() % choices.size()];
        }
        expectSameAsCurl(text);
        if (::testing::Test::HasFailure()) {
            return;  // the first difference is enough to look at
        }
    }
}

/// Authorities of random characters from those that mean something in one (brackets, "%", "@",
/// ":", dots, hexadecimal digits), where the host and port rules meet.
TEST(OwnURLParser, AgreesWithLibcurlOnRandomAuthorities) {
    static constexpr char kAlphabet[] = "[]%25@:.0189afAFx/?#~_";
    std::mt19937 random(1216);
    for (int i = 0; i < 20000; ++i) {
        std::string text = i % 2 == 0 ? "x://" : "file://";
        const std::size_t length = random() % 16;
        for (std::size_t j = 0; j < length; ++j) {
            text.push_back(kAlphabet[random() % (sizeof(kAlphabet) - 1)]);
        }
        expectSameAsCurl(text);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace tarlo::platform
