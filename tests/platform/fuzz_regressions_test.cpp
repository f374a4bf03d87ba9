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

/// Reads the list in a child process first, so that an abort inside libplist fails the test
/// instead of ending the test program; then reads it here.
std::optional<PropertyListValue::Dictionary> readWithoutAborting(const std::string& bytes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            linux_adapter::parseInfoPlist(bytes);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    if (testing::Test::HasFailure()) {
        return std::nullopt;
    }
    return linux_adapter::parseInfoPlist(bytes);
}

// An XML text holding a NUL byte made plist_get_string_val abort the process (found by
// fuzz_info_plist). The text is read up to the NUL, as libplist reads a binary list's text.
TEST(FuzzRegressions, XMLTextWithANulByteIsReadUpToIt) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>TarloClientId</key><string>client\0tail</string>"
        "<key>CFBundleIdentifier</key><string>com.example.host</string></dict></plist>"s;
    auto info = readWithoutAborting(xml);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->count("TarloClientId"));
    EXPECT_EQ(*info->at("TarloClientId").string(), "client");
    EXPECT_EQ(*info->at("CFBundleIdentifier").string(), "com.example.host");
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
    bytes += std::string(7, '\0') + table;
    return bytes;
}

// A binary list whose key is a UTF-16 string holding U+0000 made plist_get_key_val abort the
// process (found by fuzz_info_plist); such a list is refused. The same key without the NUL, and
// an ASCII key with one (libplist reads it up to the NUL), still read.
TEST(FuzzRegressions, BinaryKeyWithANulCharacterIsRefused) {
    const std::string value = "\x51x"s;                           // ASCII "x"
    const std::string withNul = "\x63\x00\x61\x00\x00\x00\x62"s;  // UTF-16 "a\0b"
    EXPECT_FALSE(readWithoutAborting(binaryList(withNul, value)));
    readWithoutAborting(
        binaryList("\x51k"s, withNul));  // as a value: read or refused, never an abort
    auto utf16 = readWithoutAborting(binaryList("\x62\x00\x61\x00\x62"s, value));  // UTF-16 "ab"
    ASSERT_TRUE(utf16);
    EXPECT_EQ(*utf16->at("ab").string(), "x");
    auto ascii = readWithoutAborting(binaryList("\x53\x61\x00\x62"s, value));  // ASCII "a\0b"
    ASSERT_TRUE(ascii);
    EXPECT_EQ(*ascii->at("a").string(), "x");
}

}  // namespace
}  // namespace tarlo::platform
