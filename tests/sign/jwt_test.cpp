// Tokens of sign forms, checked against an independent HMAC and base64 (python3's standard
// library) and against the HS256 example of RFC 7515 appendix A.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_support.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/core/json_value.h"
#include "tarlo/platform/hmac.h"
#include "tarlo/platform/hmac_key_cache.h"
#include "tarlo/sign/hash_form_v1.h"
#include "tarlo/sign/jwt.h"

namespace tarlo {
namespace {

using test::hex;
using test::unhex;

using Items = std::vector<std::shared_ptr<HashData>>;

constexpr std::string_view kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";

platform::ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> split(const std::string& token) {
    std::vector<std::string> parts;
    std::stringstream stream(token);
    std::string part;
    while (std::getline(stream, part, '.')) {
        parts.push_back(part);
    }
    return parts;
}

// A file in the temporary folder, removed with the object.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& contents) {
        char name[] = "/tmp/tarlo_jwt_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            path_ = name;
            std::ofstream(path_, std::ios::binary) << contents;
        }
    }
    ~TemporaryFile() {
        if (!path_.empty()) {
            std::remove(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What python3 makes of a token: the signature it computes itself over the first two parts,
// and the decoded header and payload.
struct IndependentReading {
    std::string signature;
    std::string header;
    std::string payload;
};

constexpr const char* kVerifier = R"(
import base64, hashlib, hmac, sys
def decode(part):
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))
for line in open(sys.argv[1]):
    key, token = line.split()
    header, payload, _ = token.split(".")
    mac = hmac.new(bytes.fromhex(key[1:]), (header + "." + payload).encode("ascii"), hashlib.sha256)
    signature = base64.urlsafe_b64encode(mac.digest()).rstrip(b"=").decode("ascii")
    print(signature, decode(header).hex(), decode(payload).hex())
)";

// What python3 prints for the script with the input file. No value when python3 could not be
// run.
std::optional<std::string> runPython(const char* script, const std::string& input) {
    TemporaryFile scriptFile(script);
    TemporaryFile inputFile(input);
    // The system's python3 when there is one: a version manager's shim takes a second to start.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string command =
        std::string("timeout 60 ") + python + " " + scriptFile.path() + " " + inputFile.path();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, count);
    }
    if (pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

// Each token with its key, read by python3. Empty when python3 could not be run.
std::vector<IndependentReading> readIndependently(
    const std::vector<std::pair<std::string, std::string>>& keysAndTokens) {
    std::string lines;
    for (const auto& [key, token] : keysAndTokens) {
        lines += "k" + hex(key) + " " + token + "\n";
    }
    auto output = runPython(kVerifier, lines);
    if (!output) {
        return {};
    }
    std::vector<IndependentReading> readings;
    std::stringstream stream(*output);
    std::string signature, header, payload;
    while (stream >> signature >> header >> payload) {
        readings.push_back({signature, unhex(header), unhex(payload)});
    }
    return readings;
}

Items threeItems() {
    return {HashData::makeAuth("0xabc", Memo::make("log in to https://example.com/app", "blue")),
            HashData::makeMessage({MessageData::make("address", "0x1", "to"),
                                   MessageData::make("uint256", "1000", "amount")},
                                  Memo::make("Überweisung", "green")),
            HashData::makeTransaction("0xdef", Memo::make("", "red"))};
}

Items manyItems(int count) {
    Items items;
    for (int i = 0; i < count; ++i) {
        items.push_back(i % 2 == 0 ? HashData::makeAuth("0x" + std::to_string(i))
                                   : HashData::makeTransaction("tx" + std::to_string(i)));
    }
    return items;
}

std::string formJSON(const HashFormV1& form) {
    return JSON::encoder().encode(form).value();
}

TEST(URLSafeBase64Test, MatchesTheBase64URLAlphabetWithoutPadding) {
    const std::pair<std::string, const char*> cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},
        {"\xff\xff\xfe", "___-"},
        {std::string("\0\0", 2), "AAA"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(urlSafeBase64EncodedString(dataFromString(bytes)), expected) << hex(bytes);
    }
    EXPECT_EQ(urlSafeBase64EncodedString(Data{}), "");
}

// Every length from empty to past several blocks of the wide encoder, with bytes of every
// value, each at every position of a group of three: python3's encoder gives the same text.
TEST(URLSafeBase64Test, EveryLengthMatchesPython) {
    std::vector<std::string> inputs;
    std::uint32_t seed = 12345;
    for (std::size_t length :
         {std::size_t{0}, std::size_t{300}, std::size_t{1000}, std::size_t{4099}}) {
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            bytes.push_back(static_cast<char>(seed >> 23));
        }
        inputs.push_back(bytes);
    }
    for (std::size_t length = 1; length <= 100; ++length) {
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i) {
            bytes.push_back(static_cast<char>((length * 37 + i * 101) & 0xFF));
        }
        inputs.push_back(bytes);
    }
    for (int shift = 0; shift < 3; ++shift) {  // all 256 values at each offset of a group
        std::string bytes(static_cast<std::size_t>(shift), 'x');
        for (int value = 0; value < 256; ++value) {
            bytes.push_back(static_cast<char>(value));
        }
        inputs.push_back(bytes);
    }
    std::string lines;
    for (const auto& bytes : inputs) {
        lines += "h" + hex(bytes) + "\n";
    }
    auto output = runPython(R"(
import base64, sys
for line in open(sys.argv[1]):
    text = base64.urlsafe_b64encode(bytes.fromhex(line.strip()[1:])).rstrip(b"=").decode("ascii")
    print("t" + text)
)",
                            lines);
    ASSERT_TRUE(output) << "python3 could not be run";
    std::stringstream stream(*output);
    std::string expected;
    for (const auto& bytes : inputs) {
        ASSERT_TRUE(stream >> expected);
        EXPECT_EQ("t" + urlSafeBase64EncodedString(dataFromString(bytes)), expected)
            << bytes.size() << " bytes: " << hex(bytes);
    }
}

// RFC 7515 appendix A.1: the HS256 example's key (the JWK "k" value, base64url-decoded) and
// signing input give its known signature.
TEST(HMACTest, ComputesTheSignatureOfRFC7515ExampleA1) {
    const Data key = {3,   35,  53, 75,  43,  15, 165, 188, 131, 126, 6,   101, 119, 123, 166, 143,
                      90,  179, 40, 230, 240, 84, 201, 40,  169, 15,  132, 178, 210, 80,  46,  191,
                      211, 251, 90, 146, 210, 6,  71,  239, 150, 138, 180, 195, 119, 98,  61,  34,
                      61,  46,  33, 114, 5,   46, 79,  8,   192, 205, 154, 245, 103, 208, 128, 163};
    ASSERT_EQ(
        urlSafeBase64EncodedString(key),
        "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
    const std::string header = "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}";
    const std::string payload =
        "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";
    const std::string signingInput = urlSafeBase64EncodedString(dataFromString(header)) + "." +
                                     urlSafeBase64EncodedString(dataFromString(payload));
    ASSERT_EQ(signingInput,
              "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
              "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290"
              "Ijp0cnVlfQ");
    constexpr const char* kSignature = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

    auto oneShot = platform::hmacSHA256(key, bytesOf(signingInput));
    ASSERT_TRUE(oneShot);
    EXPECT_EQ(urlSafeBase64EncodedString(*oneShot), kSignature);

    auto keyed = platform::KeyedHMACSHA256::make(key);
    ASSERT_TRUE(keyed);
    EXPECT_TRUE(keyed->hasKey(key));
    EXPECT_FALSE(keyed->hasKey(platform::ByteView(key).first(63)));
    for (int round = 0; round < 2; ++round) {  // the context is reused with its key
        auto code = keyed->authenticationCode(bytesOf(signingInput));
        ASSERT_TRUE(code);
        EXPECT_EQ(urlSafeBase64EncodedString(*code), kSignature);
    }
    // The maker signs a payload of its own with the same HMAC and encoding.
    std::string secret(key.begin(), key.end());
    auto token = JWTUtils::makeJWTWithPayloadJSON(secret, payload);
    auto parts = split(token);
    ASSERT_EQ(parts.size(), 3u);
    auto expected = platform::hmacSHA256(key, bytesOf(parts[0] + "." + parts[1]));
    EXPECT_EQ(parts[2], urlSafeBase64EncodedString(*expected));
}

TEST(JWTTest, HeaderIsTheFixedHS256Header) {
    EXPECT_EQ(JSON::encoder().encode(JWTHeader("HS256", "JWT")), kHeaderJSON);
    auto header = decodeJSON<JWTHeader>(R"({"typ":"JWT","alg":"HS256"})");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->alg(), "HS256");
    EXPECT_EQ(header->typ(), "JWT");
    EXPECT_FALSE(decodeJSON<JWTHeader>(R"({"alg":"HS256"})"));
    EXPECT_FALSE(decodeJSON<JWTHeader>(R"({"alg":"HS256","typ":null})"));
}

struct TokenCase {
    const char* name;
    std::string secret;
    Items (*items)();
    friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class JWTVerification : public testing::TestWithParam<TokenCase> {};

TEST_P(JWTVerification, PythonRecomputesTheSignatureAndDecodesTheParts) {
    auto form = HashFormV1::make("0xA/B", GetParam().items()).value();
    auto token = JWTUtils::makeJWT(GetParam().secret, form);

    auto parts = split(token);
    ASSERT_EQ(parts.size(), 3u) << token;
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;
    EXPECT_EQ(parts[0].size(), 36u);
    EXPECT_EQ(parts[2].size(), 43u);
    EXPECT_EQ(JWTUtils::makeJWT(GetParam().secret, form), token);

    auto readings = readIndependently({{GetParam().secret, token}});
    ASSERT_EQ(readings.size(), 1u) << "python3 could not verify " << token;
    EXPECT_EQ(parts[2], readings[0].signature);
    EXPECT_EQ(readings[0].header, kHeaderJSON);
    EXPECT_EQ(readings[0].payload, formJSON(form));
}

INSTANTIATE_TEST_SUITE_P(
    Table, JWTVerification,
    testing::Values(TokenCase{"EmptyList", "secret", [] { return Items{}; }},
                    TokenCase{"ThreeItemsWithMemos", "secret", threeItems},
                    TokenCase{"FiftyItems", "secret", [] { return manyItems(50); }},
                    TokenCase{"OneByteKey", "k", threeItems},
                    TokenCase{"KeyLongerThanTheBlock", std::string(100, 'k'), threeItems},
                    TokenCase{"KeyOfExactlyOneBlock", std::string(64, 'b'), threeItems},
                    TokenCase{"NonASCIIKeyWithNul", std::string("cl\xc3\xa9\0z", 6), threeItems}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JWTTest, PayloadIsTheFormWrittenByTheLibrarysWriter) {
    auto empty = HashFormV1::make("0xA", {}).value();
    auto token = JWTUtils::makeJWT("k", empty);
    EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
    auto readings = readIndependently({{"k", token}});
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].payload, R"({"address":"0xA","hashData":[],"type":[]})");

    auto slashed =
        HashFormV1::make("0xA", {HashData::makeAuth("h", Memo::make("a/b", "t"))}).value();
    readings = readIndependently({{"k", JWTUtils::makeJWT("k", slashed)}});
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(
        readings[0].payload,
        R"({"address":"0xA","hashData":[{"hash":"h"}],"type":[1],"theme":["t"],"memo":["a\/b"]})");
}

// Payload lengths of every remainder modulo 3 give encoded payloads without padding.
TEST(JWTTest, PayloadOfAnyLengthHasNoPadding) {
    std::vector<std::pair<std::string, std::string>> keysAndTokens;
    std::vector<std::string> payloads;
    for (std::string address : {"a", "ab", "abc"}) {
        auto form = HashFormV1::make(address, {}).value();
        payloads.push_back(formJSON(form));
        keysAndTokens.emplace_back("k", JWTUtils::makeJWT("k", form));
        EXPECT_EQ(keysAndTokens.back().second.find('='), std::string::npos);
    }
    std::set<std::size_t> remainders;
    for (const auto& payload : payloads) {
        remainders.insert(payload.size() % 3);
    }
    EXPECT_EQ(remainders.size(), 3u);
    auto readings = readIndependently(keysAndTokens);
    ASSERT_EQ(readings.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(readings[i].payload, payloads[i]);
        EXPECT_EQ(split(keysAndTokens[i].second)[2], readings[i].signature);
    }
}

// The keyed HMAC contexts are cached for reuse: switching secrets back and forth, keys that are
// prefixes of one another, and many threads at once all give the tokens of a fresh computation.
TEST(JWTTest, SwitchingSecretsAndThreadsGivesTheSameTokens) {
    auto form = HashFormV1::make("0xA", threeItems()).value();
    const std::vector<std::string> secrets = {"ab", "abc", "ab", "a", "abc", std::string(70, 'x')};
    std::vector<std::string> expected;
    std::vector<std::pair<std::string, std::string>> keysAndTokens;
    for (const auto& secret : secrets) {
        expected.push_back(JWTUtils::makeJWT(secret, form));
        keysAndTokens.emplace_back(secret, expected.back());
    }
    auto readings = readIndependently(keysAndTokens);
    ASSERT_EQ(readings.size(), secrets.size());
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        EXPECT_EQ(split(expected[i])[2], readings[i].signature) << i;
    }

    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                std::size_t i = static_cast<std::size_t>(round + t) % secrets.size();
                if (JWTUtils::makeJWT(secrets[i], form) != expected[i]) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Any payload that offers the claims contract can be signed; its bytes are its own JSON.
struct CustomClaims : JWTPayloadClaimsDefaults {
    std::string subject;
    static std::optional<CustomClaims> decode(const nlohmann::json&) { return std::nullopt; }
    void encode(JSONWriter& writer) const {
        writer.beginObject();
        writer.field("sub", subject);
        writer.endObject();
    }
};
static_assert(JWTPayloadClaims<CustomClaims>);
static_assert(JWTPayloadClaims<HashFormV1>);

TEST(JWTTest, SignsAnyPayloadOfferingTheClaims) {
    auto token = JWTUtils::makeJWT("k", CustomClaims{{}, "me"});
    EXPECT_EQ(token, JWTUtils::makeJWTWithPayloadJSON("k", R"({"sub":"me"})"));
    EXPECT_FALSE(CustomClaims{}.iat());
}

// A token keyed with nothing proves nothing: no token is made, whatever the payload.
TEST(JWTTest, EmptyKeyMakesNoToken) {
    auto form = HashFormV1::make("0xA", threeItems()).value();
    EXPECT_EQ(JWTUtils::makeJWT("", form), "");
    EXPECT_EQ(JWTUtils::makeJWT(std::string_view(), HashFormV1::make("0xA", {}).value()), "");
    EXPECT_EQ(JWTUtils::makeJWTWithPayloadJSON("", R"({"sub":"me"})"), "");
    EXPECT_NE(JWTUtils::makeJWT(std::string("\0", 1), form), "");  // one byte, if a zero
}

// A payload that is not UTF-8 is neither JSON nor signed, whichever way it arrives: a form made
// without the builder's checks, a payload of another type, or bytes already written.
TEST(JWTTest, PayloadThatIsNotUTF8MakesNoToken) {
    for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "ok\xe2\x82"}) {
        SCOPED_TRACE(hex(bad));
        HashFormV1 byAddress("0x" + bad, {}, {}, std::nullopt, std::nullopt);
        HashFormV1 byMemo("0xA", {HashDataV1("h", std::nullopt)}, {1},
                          HashFormV1::TextList{"green"}, HashFormV1::TextList{bad});
        HashFormV1 byMessage(
            "0xA", {HashDataV1(std::nullopt, MessageList{MessageData::make("t", bad, "n")})}, {2},
            std::nullopt, std::nullopt);
        for (const auto* form : {&byAddress, &byMemo, &byMessage}) {
            EXPECT_EQ(JWTUtils::makeJWT("k", *form), "");
        }
        EXPECT_EQ(JWTUtils::makeJWT("k", CustomClaims{{}, bad}), "");
        EXPECT_EQ(JWTUtils::makeJWTWithPayloadJSON("k", "{\"sub\":\"" + bad + "\"}"), "");
    }
    EXPECT_NE(JWTUtils::makeJWT("k", CustomClaims{{}, "gr\xc3\xbcn"}), "");
}

// Setting the signing key wipes every cached signing context at once, whichever thread used it
// last, also one that is still alive and never signs again.
TEST(JWTKeyCache, SettingTheKeyWipesEveryThreadsContexts) {
    auto form = HashFormV1::make("0xA", threeItems()).value();
    for (const std::optional<std::string>& replacement :
         {std::optional<std::string>(), std::optional<std::string>("new key"),
          std::optional<std::string>("")}) {
        SCOPED_TRACE(replacement ? "replaced by \"" + *replacement + "\"" : "removed");
        TarloApp::shared().setJwtSigningKey("old key");
        ASSERT_EQ(platform::KeyedHMACSHA256::liveCount(), 0u);

        // Four threads sign at the same moment (so that each needs a context of its own), then
        // stay alive without signing again until the key has been replaced.
        constexpr int kThreads = 4;
        std::latch ready(kThreads), signedOnce(kThreads), release(1);
        std::vector<std::thread> threads;
        std::atomic<int> tokens{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ready.arrive_and_wait();
                if (!JWTUtils::makeJWT(*TarloApp::shared().jwtSigningKey(), form).empty()) {
                    ++tokens;
                }
                signedOnce.count_down();
                release.wait();
            });
        }
        signedOnce.wait();
        EXPECT_EQ(tokens.load(), kThreads);
        EXPECT_GE(platform::KeyedHMACSHA256::liveCount(), 1u) << "the contexts were not cached";

        TarloApp::shared().setJwtSigningKey(replacement);
        EXPECT_EQ(platform::KeyedHMACSHA256::liveCount(), 0u)
            << "the old key outlives its replacement";
        release.count_down();
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(platform::KeyedHMACSHA256::liveCount(), 0u);
    }
    TarloApp::shared().setJwtSigningKey(std::nullopt);
}

// Wipes that come while other threads sign never give a wrong token, and a context in use
// during a wipe is not cached afterwards.
TEST(JWTKeyCache, WipesWhileThreadsSignGiveTheRightTokens) {
    auto form = HashFormV1::make("0xA", threeItems()).value();
    const std::vector<std::string> secrets = {"k1", "another key", std::string(80, 'z')};
    std::vector<std::string> expected;
    for (const auto& secret : secrets) {
        expected.push_back(JWTUtils::makeJWT(secret, form));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0}, made{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; !stop.load() || round < 20; ++round) {
                std::size_t i = (round / 7 + t) % secrets.size();
                if (JWTUtils::makeJWT(secrets[i], form) != expected[i]) {
                    ++mismatches;
                }
                ++made;
            }
        });
    }
    for (int wipe = 0; wipe < 200 || made.load() < 300; ++wipe) {
        platform::HMACKeyCache::wipe();
        std::this_thread::yield();
    }
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    platform::HMACKeyCache::wipe();
    EXPECT_EQ(platform::KeyedHMACSHA256::liveCount(), 0u);
}

}  // namespace
}  // namespace tarlo
