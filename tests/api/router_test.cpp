// The HTTP request of each wallet service endpoint.
#include <gtest/gtest.h>

#include "tarlo/api/auth_v2.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/sign/doc_requiring_sign.h"

namespace tarlo {
namespace {

using platform::Bundle;

// Builds each AuthV2 endpoint's URLRequest against a fixed base address and checks its method,
// URL, body and headers. SetUp configures the shared TarloApp and the main bundle, which the
// requests are built from. The base supplies scheme, host and port, and each endpoint adds its own
// path and query. Every request carries a JSON content type, an X-Bundle-ID when the bundle has an
// identifier, a 60-second timeout and the protocol cache policy. Without a usable base there is no
// request at all.
class RouterTest : public testing::Test {
protected:
    void SetUp() override {
        TarloApp::shared().configure(
            TarloConfigure("client.a", 2, "https://api.example:8443", std::nullopt));
        Bundle::setMain(Bundle::withInfoDictionary("com.example.host", {}));
    }
    void TearDown() override { Bundle::setMain(nullptr); }

    static std::string body(const platform::URLRequest& request) {
        return request.httpBody ? stringFromData(*request.httpBody) : std::string("<none>");
    }
};

// authorization has no value when the request must carry no Authorization header.
struct EndpointCase {
    const char* name;
    AuthV2 endpoint;
    const char* method;
    const char* url;
    const char* body;
    std::optional<std::string> authorization;
};

TEST_F(RouterTest, BuildsEachEndpointsRequest) {
    // A document with a single hash entry, sent inside the prepare body below.
    auto document =
        DocRequiringSign::make("0xabc", {HashData::make(HashType::auth, "h/1", nullptr)});
    // Notable cases follow. The slash in the hash is written as \/ in the body. prepareSign puts a
    // given token under "data" and leaves the field out otherwise. getResult percent-encodes query
    // values: space to %20, & to %26, = to %3D, + to %2B and # to %23. The token body carries an
    // empty client_secret. The account call sends "Bearer " even with an empty token.
    std::vector<EndpointCase> cases = {
        {"prepare auth",
         AuthV2::prepare("client.a", App2AppAuthType::auth),
         "POST",
         "https://api.example:8443/api/v2/a2a/prepare",
         R"({"client_id":"client.a","type":"auth"})",
         {}},
        {"prepare sign",
         AuthV2::prepare("client.a", App2AppAuthType::sign),
         "POST",
         "https://api.example:8443/api/v2/a2a/prepare",
         R"({"client_id":"client.a","type":"sign"})",
         {}},
        {"prepare with document",
         AuthV2::prepare("c", App2AppAuthType::sign, document),
         "POST",
         "https://api.example:8443/api/v2/a2a/prepare",
         R"({"client_id":"c","type":"sign","data":{"address":"0xabc","hashData":[{"hash":"h\/1","memo":null,"type":1}]}})",
         {}},
        {"prepareSign without token",
         AuthV2::prepareSign("c", App2AppAuthType::sign),
         "POST",
         "https://api.example:8443/api/v2/a2a/prepare",
         R"({"client_id":"c","type":"sign"})",
         {}},
        {"prepareSign with token",
         AuthV2::prepareSign("c", App2AppAuthType::sign, "a.b.c"),
         "POST",
         "https://api.example:8443/api/v2/a2a/prepare",
         R"({"client_id":"c","type":"sign","data":"a.b.c"})",
         {}},
        {"result",
         AuthV2::getResult("r1", "c1"),
         "GET",
         "https://api.example:8443/api/v2/a2a/result?request_id=r1&client_id=c1",
         "<none>",
         {}},
        {"result with characters to encode",
         AuthV2::getResult("a b&c=d", "x+y#"),
         "GET",
         "https://api.example:8443/api/v2/a2a/result?request_id=a%20b%26c%3Dd&client_id=x%2By%23",
         "<none>",
         {}},
        {"token",
         AuthV2::getAuthToken("code-1", "c1"),
         "POST",
         "https://api.example:8443/api/v2/oauth/token",
         R"({"client_id":"c1","client_secret":"","code":"code-1","grant_type":"code"})",
         {}},
        {"account", AuthV2::getAccount("tok"), "GET",
         "https://api.example:8443/api/v2/oauth/userinfo", "<none>", "Bearer tok"},
        {"account with empty token", AuthV2::getAccount(""), "GET",
         "https://api.example:8443/api/v2/oauth/userinfo", "<none>", "Bearer "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = c.endpoint.request();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->httpMethod, c.method);
        // The endpoint's own method() must agree with the method of the built request.
        EXPECT_EQ(rawValue(c.endpoint.method()), c.method);
        EXPECT_EQ(request->url.absoluteString(), c.url);
        EXPECT_EQ(body(*request), c.body);
        EXPECT_EQ(request->value("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(request->value("X-Bundle-ID"), "com.example.host");
        EXPECT_EQ(request->value("Authorization"), c.authorization);
        // The same 60 seconds for every endpoint, whatever its method.
        EXPECT_EQ(request->timeoutInterval, 60.0);
        EXPECT_EQ(request->cachePolicy, platform::URLRequestCachePolicy::useProtocolCachePolicy);
    }
}

// The configured base's path and query are dropped; only scheme, host and port 9000 come before
// the endpoint's path.
TEST_F(RouterTest, BaseAddressContributesSchemeHostAndPortOnly) {
    TarloApp::shared().configure(
        TarloConfigure("c", 2, "http://127.0.0.1:9000/some/path?x=1&y=2", std::nullopt));
    EXPECT_EQ(AuthV2::getResult("r", "c").url()->absoluteString(),
              "http://127.0.0.1:9000/api/v2/a2a/result?request_id=r&client_id=c");
    EXPECT_EQ(AuthV2::getAuthToken("x", "c").url()->absoluteString(),
              "http://127.0.0.1:9000/api/v2/oauth/token");
}

TEST_F(RouterTest, NoRequestWithoutAUsableBaseAddress) {
    // An empty string, text with no scheme, and a URL with an empty scheme each give neither a
    // request nor a URL.
    for (const char* base : {"", "not a url", "://missing-scheme"}) {
        TarloApp::shared().configure(TarloConfigure("c", 2, base, std::nullopt));
        EXPECT_FALSE(AuthV2::getResult("r", "c").request()) << base;
        EXPECT_FALSE(AuthV2::prepare("c", App2AppAuthType::auth).url()) << base;
    }
}

TEST_F(RouterTest, NoBundleIdentifierLeavesTheHeaderOut) {
    // A main bundle with no identifier.
    Bundle::setMain(Bundle::withInfoDictionary(std::nullopt, {}));
    auto request = AuthV2::getAccount("t").request();
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->value("X-Bundle-ID"));
}

// Raw values match only exactly, so "get" and "Auth" are rejected while "PUT" and "sign" are read.
// toString gives a longer word that differs from the raw value.
TEST(RouterEnumerations, ReadRawValuesExactly) {
    EXPECT_FALSE(httpMethodFromRawValue("get"));
    EXPECT_EQ(httpMethodFromRawValue("PUT"), HTTPMethod::put);
    EXPECT_EQ(httpMethodFromRawValue("DELETE"), HTTPMethod::delete_);
    EXPECT_FALSE(app2AppAuthTypeFromRawValue("Auth"));
    EXPECT_EQ(app2AppAuthTypeFromRawValue("sign"), App2AppAuthType::sign);
    EXPECT_EQ(toString(App2AppAuthType::auth), "authentication");
    EXPECT_EQ(toString(App2AppAuthType::sign), "signature");
}

}  // namespace
}  // namespace tarlo
