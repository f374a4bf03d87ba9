// The rules that turn what a session delivered into a record or an APIError.
#include <gtest/gtest.h>

#include "tarlo/api/tarlo_wallet_api_provider.h"

namespace tarlo {
namespace {

using platform::HTTPURLResponse;
using platform::TransportError;
using platform::URL;
using platform::URLResponse;

// Calls TarloWalletAPIProvider::responseHandler directly with hand-made data, response and
// transport error, and checks which rule decides. The table shows the order. A transport error
// wins over everything. Next, a missing body gives invalidData, and a missing or non-HTTP response
// gives unknownError. A status outside 200 to 299 then gives httpError, even with a valid body.
// Only after that is the body decoded, with any failure giving parseError. http() builds an
// HTTPURLResponse with the given status for a fixed URL.
std::shared_ptr<const URLResponse> http(std::int64_t status) {
    return std::make_shared<HTTPURLResponse>(*URL::make("http://127.0.0.1/api/v2/a2a/prepare"),
                                             status);
}

// The inputs of one call and the expected APIError member.
struct HandlerCase {
    const char* name;
    std::optional<Data> data;
    std::shared_ptr<const URLResponse> response;
    std::optional<TransportError> error;
    std::optional<APIError::Member> failure;  // no value: success
};

TEST(ResponseHandler, FirstMatchingRuleDecides) {
    // The extra field shows that unknown keys do not stop decoding.
    auto valid = dataFromString(R"({"request_id":"R","expires_in":600,"extra":true})");
    // A URLResponse that is not an HTTPURLResponse, so it carries no status.
    auto plain = std::make_shared<URLResponse>(*URL::make("http://127.0.0.1/x"));
    using M = APIError::Member;
    std::vector<HandlerCase> cases = {
        {"transport error wins", valid, http(200), TransportError{7, "refused"}, M::transportError},
        {"no body", std::nullopt, http(200), std::nullopt, M::invalidData},
        {"no body, no response", std::nullopt, nullptr, std::nullopt, M::invalidData},
        {"no response", valid, nullptr, std::nullopt, M::unknownError},
        {"not an HTTP response", valid, plain, std::nullopt, M::unknownError},
        {"199", valid, http(199), std::nullopt, M::httpError},
        {"200", valid, http(200), std::nullopt, std::nullopt},
        {"201", valid, http(201), std::nullopt, std::nullopt},
        {"299", valid, http(299), std::nullopt, std::nullopt},
        {"300", valid, http(300), std::nullopt, M::httpError},
        {"404 with a valid body", valid, http(404), std::nullopt, M::httpError},
        {"empty body", Data{}, http(200), std::nullopt, M::parseError},
        {"not JSON", dataFromString("<html>"), http(200), std::nullopt, M::parseError},
        {"wrong shape", dataFromString(R"({"request_id":"R"})"), http(200), std::nullopt,
         M::parseError},
        {"not UTF-8", dataFromString("{\"request_id\":\"\xff\",\"expires_in\":1}"), http(200),
         std::nullopt, M::parseError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts handler calls; every case must call the handler exactly once.
        int calls = 0;
        TarloWalletAPIProvider::responseHandler<PrepareReponse>(
            c.data, c.response, c.error, [&](Result<PrepareReponse> result) {
                ++calls;
                if (!c.failure) {
                    ASSERT_TRUE(result.ok());
                    EXPECT_EQ(result.value().requestId(), "R");
                    return;
                }
                ASSERT_FALSE(result.ok());
                const auto* error = result.error().apiError();
                ASSERT_NE(error, nullptr);
                EXPECT_EQ(error->member(), *c.failure);
                // The cast holds because every httpError case in the table has an http() response.
                if (error->member() == M::httpError) {
                    EXPECT_EQ(error->status(),
                              static_cast<const HTTPURLResponse&>(*c.response).statusCode());
                    EXPECT_EQ(error->data(), c.data);
                    EXPECT_EQ(error->response(), c.response);
                }
                // The failed body is kept as given, including an empty one.
                if (error->member() == M::parseError) {
                    EXPECT_EQ(error->data(), c.data);
                }
            });
        EXPECT_EQ(calls, 1);
    }
}

}  // namespace
}  // namespace tarlo
