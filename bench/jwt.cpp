// Cost of making the token of a sign form, next to:
//  - Floor: the same header and payload bytes, already written, turned into a token with
//    base64url and a one-shot OpenSSL HMAC-SHA256 (HMAC(), which sets the key up every time);
//  - LibJWT: libjwt making an HS256 token from the same payload JSON (when libjwt is installed);
//  - PhysicalLimit: the same bytes with an OpenSSL EVP_MAC context keyed once and reused, so
//    only base64 and SHA-256 are left;
//  - HashFloor: what no maker can avoid, SHA-256 of the HMAC's two passes and nothing else: the
//    inner pass over one key block and the signing input (header and payload already in
//    base64url), the outer pass over one key block and the inner digest, with one digest
//    context reused. The ratio of MakeJWT to it is the maker's overhead.
// MakeJWT is the library's maker, building the sign form from the items and writing its JSON
// included; MakeJWTFromForm starts from a built form.
//
// Forms (the benchmark argument): 0 = one item; 1 = three items with memos and a structured
// message; 2 = fifty items; 3 = two hundred items (the same pattern as fifty, to show how the
// cost grows with the form).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(TARLO_BENCH_HAVE_LIBJWT)
#include <jwt.h>
#endif

#include "tarlo/sign/hash_form_v1.h"
#include "tarlo/sign/jwt.h"

namespace {

using tarlo::HashData;
using tarlo::HashFormV1;
using tarlo::Memo;
using tarlo::MessageData;
using Items = std::vector<std::shared_ptr<HashData>>;

const std::string kSecret = "tarlo-jwt-signing-key-0123456789";
const std::string kAddress = "0x52908400098527886E0F7030069857D2E4169EE7";
const std::string kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";

std::string hash(int seed) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (int i = 0; i < 64; ++i) {
        text.push_back(kDigits[(seed * 7 + i * 13) % 16]);
    }
    return text;
}

Items itemsOfForm(int form) {
    switch (form) {
        case 0:
            return {HashData::makeAuth(hash(1))};
        case 1:
            return {
                HashData::makeAuth(hash(1), Memo::make("Log in to https://shop.example", "blue")),
                HashData::makeMessage(
                    {MessageData::make("address", kAddress, "to"),
                     MessageData::make("uint256", "1000000000000000000", "amount"),
                     MessageData::make("string", "order 8812", "reference")},
                    Memo::make("Pay for order 8812", "gold")),
                HashData::makeTransaction(hash(3), Memo::make("Transfer", "green"))};
        default: {
            const int count = form == 2 ? 50 : 200;
            Items items;
            for (int i = 0; i < count; ++i) {
                auto memo =
                    i % 5 == 0 ? Memo::make("batch entry " + std::to_string(i), "blue") : nullptr;
                items.push_back(i % 2 == 0 ? HashData::makeAuth(hash(i), memo)
                                           : HashData::makeTransaction(hash(i), memo));
            }
            return items;
        }
    }
}

std::string payloadJSON(int form) {
    auto built = HashFormV1::make(kAddress, itemsOfForm(form));
    return tarlo::JSON::encoder().encode(built.value()).value();
}

const unsigned char* bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Base64url without padding, appended to `out`: OpenSSL's base64, the padding dropped and the
// two characters replaced in one pass.
void appendBase64URL(std::string& out, const unsigned char* data, std::size_t size) {
    std::size_t start = out.size();
    out.resize(start + (size + 2) / 3 * 4 + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start), data,
                                  static_cast<int>(size));
    out.resize(start + static_cast<std::size_t>(written));
    while (out.size() > start && out.back() == '=') {
        out.pop_back();
    }
    char* text = out.data();
    for (std::size_t i = start; i < out.size(); ++i) {
        char c = text[i];
        text[i] = static_cast<char>(c + (c == '+') * ('-' - '+') + (c == '/') * ('_' - '/'));
    }
}

std::string signingInput(const std::string& header, const std::string& payload) {
    std::string token;
    token.reserve(64 + payload.size() * 4 / 3);
    appendBase64URL(token, bytes(header), header.size());
    token.push_back('.');
    appendBase64URL(token, bytes(payload), payload.size());
    return token;
}

void setLabel(benchmark::State& state, std::size_t payloadSize) {
    state.SetLabel(std::to_string(payloadSize) + " payload bytes");
}

void Floor(benchmark::State& state) {
    const std::string payload = payloadJSON(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string token = signingInput(kHeaderJSON, payload);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()), bytes(token),
             token.size(), mac, &length);
        token.push_back('.');
        appendBase64URL(token, mac, length);
        benchmark::DoNotOptimize(token);
    }
    setLabel(state, payload.size());
}

void PhysicalLimit(benchmark::State& state) {
    const std::string payload = payloadJSON(static_cast<int>(state.range(0)));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_init(context, bytes(kSecret), kSecret.size(), params);
    for (auto _ : state) {
        std::string token = signingInput(kHeaderJSON, payload);
        unsigned char code[32];
        std::size_t length = 0;
        EVP_MAC_init(context, nullptr, 0, nullptr);
        EVP_MAC_update(context, bytes(token), token.size());
        EVP_MAC_final(context, code, &length, sizeof code);
        token.push_back('.');
        appendBase64URL(token, code, length);
        benchmark::DoNotOptimize(token);
    }
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    setLabel(state, payload.size());
}

// HMAC-SHA256 as its two SHA-256 passes, with one digest context reused: the inner pass over
// the key block XOR 0x36 and the message, the outer pass over the key block XOR 0x5c and the
// inner digest.
class HashPasses {
public:
    explicit HashPasses(const std::string& key)
        : sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {
        std::copy(key.begin(), key.end(), innerBlock_);  // keys of a block or less, as here
        std::copy(key.begin(), key.end(), outerBlock_);
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            innerBlock_[i] ^= 0x36;
            outerBlock_[i] ^= 0x5c;
        }
    }
    ~HashPasses() {
        EVP_MD_CTX_free(context_);
        EVP_MD_free(sha256_);
    }
    HashPasses(const HashPasses&) = delete;
    HashPasses& operator=(const HashPasses&) = delete;

    void code(const std::string& message, unsigned char (&code)[32]) {
        unsigned char inner[32];
        EVP_DigestInit_ex(context_, sha256_, nullptr);
        EVP_DigestUpdate(context_, innerBlock_, kBlockSize);
        EVP_DigestUpdate(context_, message.data(), message.size());
        EVP_DigestFinal_ex(context_, inner, nullptr);
        EVP_DigestInit_ex(context_, sha256_, nullptr);
        EVP_DigestUpdate(context_, outerBlock_, kBlockSize);
        EVP_DigestUpdate(context_, inner, sizeof inner);
        EVP_DigestFinal_ex(context_, code, nullptr);
    }

private:
    static constexpr std::size_t kBlockSize = 64;
    EVP_MD* sha256_;  // fetched once: EVP_sha256() would look the implementation up every time
    EVP_MD_CTX* context_;
    unsigned char innerBlock_[kBlockSize] = {};
    unsigned char outerBlock_[kBlockSize] = {};
};

void HashFloor(benchmark::State& state) {
    const std::string payload = payloadJSON(static_cast<int>(state.range(0)));
    const std::string input = signingInput(kHeaderJSON, payload);
    HashPasses passes(kSecret);
    unsigned char code[32];
    for (auto _ : state) {
        passes.code(input, code);
        benchmark::DoNotOptimize(code);
    }
    setLabel(state, payload.size());
}

#if defined(TARLO_BENCH_HAVE_LIBJWT)
void LibJWT(benchmark::State& state) {
    const std::string payload = payloadJSON(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        jwt_t* jwt = nullptr;
        if (jwt_new(&jwt) != 0 ||
            jwt_set_alg(jwt, JWT_ALG_HS256, bytes(kSecret), static_cast<int>(kSecret.size())) !=
                0 ||
            jwt_add_grants_json(jwt, payload.c_str()) != 0) {
            state.SkipWithError("libjwt refused the payload");
            jwt_free(jwt);
            break;
        }
        char* token = jwt_encode_str(jwt);
        benchmark::DoNotOptimize(token);
        std::free(token);
        jwt_free(jwt);
    }
    setLabel(state, payload.size());
}
#endif

void MakeJWT(benchmark::State& state) {
    const Items items = itemsOfForm(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto form = HashFormV1::make(kAddress, items);
        std::string token = tarlo::JWTUtils::makeJWT(kSecret, form.value());
        benchmark::DoNotOptimize(token);
    }
    setLabel(state, payloadJSON(static_cast<int>(state.range(0))).size());
}

void MakeJWTFromForm(benchmark::State& state) {
    const auto form = HashFormV1::make(kAddress, itemsOfForm(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        std::string token = tarlo::JWTUtils::makeJWT(kSecret, form.value());
        benchmark::DoNotOptimize(token);
    }
    setLabel(state, payloadJSON(static_cast<int>(state.range(0))).size());
}

// The tokens of every path are checked once: the library's, the floor's and the limit's must
// be the same text, and the hash floor's two passes must give the same code.
bool tokensAgree() {
    for (int form = 0; form < 4; ++form) {
        const std::string payload = payloadJSON(form);
        std::string expected = signingInput(kHeaderJSON, payload);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()), bytes(expected),
             expected.size(), mac, &length);
        unsigned char passesCode[32];
        HashPasses(kSecret).code(expected, passesCode);
        if (length != sizeof passesCode || std::memcmp(mac, passesCode, length) != 0) {
            return false;
        }
        expected.push_back('.');
        appendBase64URL(expected, mac, length);
        auto built = HashFormV1::make(kAddress, itemsOfForm(form));
        if (tarlo::JWTUtils::makeJWT(kSecret, built.value()) != expected) {
            return false;
        }
    }
    return true;
}

// The four forms, and the fastest repetition next to the median and mean: on a machine shared
// with other work the fastest one is the least disturbed.
void forms(benchmark::internal::Benchmark* benchmark) {
    benchmark->DenseRange(0, 3)->ComputeStatistics("min", [](const std::vector<double>& times) {
        return *std::min_element(times.begin(), times.end());
    });
}

BENCHMARK(Floor)->Apply(forms);
#if defined(TARLO_BENCH_HAVE_LIBJWT)
BENCHMARK(LibJWT)->Apply(forms);
#endif
BENCHMARK(PhysicalLimit)->Apply(forms);
BENCHMARK(HashFloor)->Apply(forms);
BENCHMARK(MakeJWT)->Apply(forms);
BENCHMARK(MakeJWTFromForm)->Apply(forms);

}  // namespace

int main(int argc, char** argv) {
    if (!tokensAgree()) {
        std::fprintf(stderr, "the library's token differs from the reference token\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
