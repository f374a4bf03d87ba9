// HMAC-SHA256 and SHA-256 of the platform's crypto facility against the published test vectors
// (RFC 4231 for HMAC-SHA256, FIPS 180-2 for SHA-256): the same table for every platform's adapter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_names.h"
#include "platform/sha256.h"
#include "support/test_support.h"
#include "tarlo/platform/hmac.h"

namespace tarlo::platform {
namespace {

ByteView bytes(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string hexOf(const SHA256Digest& digest) {
    return test::hex(std::string(digest.begin(), digest.end()));
}

struct HMACVector {
    std::string name;
    std::string key;
    std::string message;
    std::string code;  // hexadecimal
};

std::vector<HMACVector> hmacVectors() {
    return {
        {"RFC4231Case1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC4231Case2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC4231Case3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"RFC4231Case4", test::unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"RFC4231Case6KeyLongerThanABlock", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC4231Case7", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // Outside the RFC: the empty key and the empty message (openssl dgst -hmac "").
        {"EmptyKeyAndMessage", "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
}

class HMACVectors : public ::testing::TestWithParam<HMACVector> {};

TEST_P(HMACVectors, OneShotAndKeyedGiveThePublishedCode) {
    const auto& vector = GetParam();
    const auto oneShot = hmacSHA256(bytes(vector.key), bytes(vector.message));
    ASSERT_TRUE(oneShot.has_value());
    EXPECT_EQ(hexOf(*oneShot), vector.code);

    const auto keyed = KeyedHMACSHA256::make(bytes(vector.key));
    ASSERT_NE(keyed, nullptr);
    EXPECT_TRUE(keyed->hasKey(bytes(vector.key)));
    EXPECT_FALSE(keyed->hasKey(bytes(vector.key + "x")));
    // The keyed object gives the same code again and again: its key state is not used up.
    for (int round = 0; round < 3; ++round) {
        const auto code = keyed->authenticationCode(bytes(vector.message));
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(hexOf(*code), vector.code);
        const auto other = keyed->authenticationCode(bytes(vector.message + "!"));
        ASSERT_TRUE(other.has_value());
        EXPECT_NE(hexOf(*other), vector.code);
    }
}

INSTANTIATE_TEST_SUITE_P(Platform, HMACVectors, ::testing::ValuesIn(hmacVectors()),
                         [](const auto& info) { return info.param.name; });

TEST(HMACKeyedObjects, EachHoldsKeyMaterialUntilItIsDestroyed) {
    const auto before = KeyedHMACSHA256::liveCount();
    {
        auto first = KeyedHMACSHA256::make(bytes("one"));
        auto second = KeyedHMACSHA256::make(bytes("two"));
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(KeyedHMACSHA256::liveCount(), before + 2);
    }
    EXPECT_EQ(KeyedHMACSHA256::liveCount(), before);
}

TEST(SHA256, GivesThePublishedDigests) {
    struct Case {
        std::string data;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.substr(0, 20));
        const auto digest = sha256(bytes(c.data));
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(hexOf(*digest), c.digest);
    }
}

TEST(FileNames, APlainNameStaysAndAnyOtherBecomesItsDigest) {
    EXPECT_EQ(fileNameFor("com.example.Host_1"), "com.example.Host_1");
    // "id-" and the first 16 bytes of SHA-256("a/b") (printf 'a/b' | sha256sum).
    EXPECT_EQ(fileNameFor("a/b"), "id-" + hexOf(*sha256(bytes("a/b"))).substr(0, 32));
    EXPECT_EQ(fileNameFor("a/b"), "id-c14cddc033f64b9dea80ea675cf280a0");
    EXPECT_EQ(fileNameFor(""), "id-e3b0c44298fc1c149afbf4c8996fb924");
}

}  // namespace
}  // namespace tarlo::platform
