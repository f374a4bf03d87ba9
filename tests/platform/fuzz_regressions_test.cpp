// Inputs with which the fuzz targets broke a property of the platform layer, kept as tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/linux/plist_bundle.h"
#include "tarlo/platform/url.h"

namespace tarlo::platform {
namespace {

using namespace std::string_literals;

// libcurl gives some file: addresses back in a form it then refuses ("file:1jjjj" as
// "file://1jjjj", "file:///" as "file://(nil)"), so the components of an accepted address could
// not give it back (found by fuzz_return_url). An accepted address parses to itself.
TEST(FuzzRegressions, AcceptedAddressesParseToThemselves) {
    for (const std::string& text : {"file:1jjjj"s, "file:///"s, "FILE:///"s, "file://localhost/"s,
                                    "file:///?q=1"s, "file:///#f"s, "file:///://est"s,
                                    "file:///a/b?q=1"s, "tarlo-wallet://wallet.tarlo.example"s}) {
        SCOPED_TRACE(text);
        auto url = URL::make(text);
        auto components = URLComponents::make(text);
        ASSERT_EQ(url.has_value(), components.has_value());
        if (!url) {
            continue;
        }
        EXPECT_EQ(URL::make(url->absoluteString()), url);
        EXPECT_EQ(components->url(), url);
        EXPECT_EQ(url->absoluteString().find("(nil)"), std::string::npos);
    }
    EXPECT_TRUE(URL::make("file:///a/b"));
}

using Info = std::optional<PropertyListValue::Dictionary>;

/// Reads the list in a child process, so that an abort inside libplist fails the test instead
/// of ending the test program: the child exits with 0 when `expected` holds for what was read,
/// with 1 when it does not.
template <class Expectation>
void expectRead(const std::string& bytes, Expectation expected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(expected(linux_adapter::parseInfoPlist(bytes)) ? 0 : 1),
                testing::ExitedWithCode(0), "");
}

/// The text under `key`, when there is one.
std::optional<std::string> textAt(const Info& info, const std::string& key) {
    if (!info || info->count(key) == 0 || info->at(key).string() == nullptr) {
        return std::nullopt;
    }
    return *info->at(key).string();
}

// An XML text holding a NUL byte made plist_get_string_val abort the process (found by
// fuzz_info_plist). The text is read up to the NUL, as libplist reads a binary list's text.
TEST(FuzzRegressions, XMLTextWithANulByteIsReadUpToIt) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>TarloClientId</key><string>client\0tail</string>"
        "<key>CFBundleIdentifier</key><string>com.example.host</string></dict></plist>"s;
    expectRead(xml, [](const Info& info) {
        return textAt(info, "TarloClientId") == "client" &&
               textAt(info, "CFBundleIdentifier") == "com.example.host";
    });
}

/// A binary list of one dictionary whose only key and value are the given string objects.
std::string binaryList(const std::string& key, const std::string& value) {
    std::string bytes = "bplist00";
    std::string offsets;
    for (const std::string& object : {"\xD1\x01\x02"s, key, value}) {
        offsets.push_back(static_cast<char>(bytes.size()));
        bytes += object;
    }
    const auto table = static_cast<char>(bytes.size());
    bytes += offsets;
    bytes += std::string(6, '\0') + "\x01\x01"s;                     // offset and reference sizes
    bytes += std::string(7, '\0') + "\x03"s + std::string(8, '\0');  // 3 objects, the first on top
    bytes += std::string(7, '\0') + table;                           // where the offsets are
    return bytes;
}

// A binary list whose key is a UTF-16 string holding U+0000 made plist_get_key_val abort the
// process (found by fuzz_info_plist); such a list is refused. The same key without the NUL, and
// an ASCII key with one (libplist reads it up to the NUL), still read.
TEST(FuzzRegressions, BinaryKeyWithANulCharacterIsReadUpToIt) {
    const std::string value = "\x51x"s;                           // ASCII "x"
    const std::string withNul = "\x63\x00\x61\x00\x00\x00\x62"s;  // UTF-16 "a\0b"
    expectRead(binaryList(withNul, value),
               [](const Info& info) { return textAt(info, "a") == "x"; });
    // As a value it may be read or refused, but it never aborts.
    expectRead(binaryList("\x51k"s, withNul), [](const Info&) { return true; });
    expectRead(binaryList("\x62\x00\x61\x00\x62"s, value),  // UTF-16 "ab"
               [](const Info& info) { return textAt(info, "ab") == "x"; });
    expectRead(binaryList("\x53\x61\x00\x62"s, value),  // ASCII "a\0b"
               [](const Info& info) { return textAt(info, "a") == "x"; });
}

}  // namespace
}  // namespace tarlo::platform
