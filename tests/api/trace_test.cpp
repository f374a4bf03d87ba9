// The debug trace of requests and answers: exact lines, redaction of secrets, UTF-8 repair.
#include <gtest/gtest.h>

#include "api/trace.h"
#include "tarlo/api/auth_v2.h"
#include "tarlo/api/fingerprint.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"

namespace tarlo {
namespace {

using platform::Bundle;
using Lines = std::vector<std::string>;

// Checks trace's requestLines and responseLines, which turn a request or an answer into a block of
// lines between START and END marker lines. It also checks the helpers redactSecrets, fingerprint
// and validUTF8. Requests are built through AuthV2 with the fixture's configuration and bundle, so
// their headers are known. Values under secret keys become <redacted>, request ids become "<id "
// plus an 8-hex-digit fingerprint, and bytes that are not UTF-8 are replaced. The print functions
// write these blocks to standard output only while TarloApp's debug flag is on, and TearDown turns
// it off again.
class TraceTest : public testing::Test {
protected:
    void SetUp() override {
        // Nothing is sent in these tests, so the base only has to yield valid URLs.
        TarloApp::shared().configure(
            TarloConfigure("client.a", 2, "http://127.0.0.1:1", std::nullopt));
        Bundle::setMain(Bundle::withInfoDictionary("com.example.host", {}));
    }
    void TearDown() override {
        Bundle::setMain(nullptr);
        TarloApp::shared().setEnableDebug(false);
    }
};

// Lines come in a fixed order: start marker, method, path without query, headers, an optional BODY
// line, then the end marker with its own line break.
TEST_F(TraceTest, RequestBlocks) {
    EXPECT_EQ(
        trace::requestLines(*AuthV2::getResult("r1", "c1").request()),
        (Lines{"[Request START ##########################]", "Method: GET",
               "Path: /api/v2/a2a/result", "Content-Type: application/json; charset=utf-8",
               "X-Bundle-ID: com.example.host", "[Request END ############################]\n"}));
    // In the body, client_secret (even though empty) and code are redacted, while grant_type and
    // client_id stay.
    EXPECT_EQ(
        trace::requestLines(*AuthV2::getAuthToken("secret-code", "c1").request()),
        (Lines{
            "[Request START ##########################]", "Method: POST",
            "Path: /api/v2/oauth/token", "Content-Type: application/json; charset=utf-8",
            "X-Bundle-ID: com.example.host",
            R"(BODY: {"client_id":"c1","client_secret":"<redacted>","code":"<redacted>","grant_type":"code"})",
            "[Request END ############################]\n"}));
    // "Bearer" stays and only the token is hidden.
    EXPECT_EQ(trace::requestLines(*AuthV2::getAccount("tok-123").request())[5],
              "Authorization: Bearer <redacted>");
}

// A block's start and end markers both have 42 characters before the end's line break. A response
// block's markers are one longer, 43, since "Response" has one letter more than "Request".
TEST_F(TraceTest, BlockEdgesHaveEqualLengths) {
    auto request = trace::requestLines(*AuthV2::getAccount("t").request());
    EXPECT_EQ(request.front().size(), 42u);
    EXPECT_EQ(request.back().size(), 43u);  // 42 and the line break of its own
    // With no response, body or error, the two markers still appear.
    auto response = trace::responseLines(nullptr, std::nullopt, std::nullopt);
    EXPECT_EQ(response.front().size(), 43u);
    EXPECT_EQ(response.back().size(), 44u);
}

TEST_F(TraceTest, ResponseBlocks) {
    auto url = *platform::URL::make("http://127.0.0.1:1/api/v2/oauth/token?x=1");
    auto http = std::make_shared<platform::HTTPURLResponse>(url, 200);
    // With a transport error, only the error's description shows, with no path or status.
    EXPECT_EQ(trace::responseLines(nullptr, std::nullopt,
                                   platform::TransportError{7, "Couldn't connect"}),
              (Lines{"[Response START ##########################]", "Error: Couldn't connect",
                     "[Response END ############################]\n"}));
    // An empty body adds no data line, and an HTTP response adds its path without query and its
    // status.
    EXPECT_EQ(trace::responseLines(http, Data{}, std::nullopt),
              (Lines{"[Response START ##########################]", "Path: /api/v2/oauth/token",
                     "Status: 200", "[Response END ############################]\n"}));
    // A plain URLResponse has no status, so only its path shows. The received data is redacted,
    // but expires_in, a number, is kept.
    auto plain = std::make_shared<platform::URLResponse>(url);
    EXPECT_EQ(
        trace::responseLines(
            plain, dataFromString(R"({"access_token":"A","refresh_token":"R","expires_in":1})"),
            std::nullopt),
        (Lines{
            "[Response START ##########################]", "Path: /api/v2/oauth/token",
            R"(RCV Data: {"access_token":"<redacted>","refresh_token":"<redacted>","expires_in":1})",
            "[Response END ############################]\n"}));
}

TEST(TraceRedaction, HidesSecretValuesAnywhere) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"result":"[\"sig\"]","status":"confirm"})",
              R"({"result":"<redacted>","status":"confirm"})"},
             {R"({ "code" : "x\"y", "n": {"access_token":"deep"}})",
              R"({ "code" : "<redacted>", "n": {"access_token":"<redacted>"}})"},
             {R"({"acc\u0065ss_token":"t"})", R"({"acc\u0065ss_token":"<redacted>"})"},
             {R"({"code":5,"result":null})", R"({"code":5,"result":null})"},
             {R"(["code","result"])", R"(["code","result"])"},
             {R"({"code":"unterminated)", R"({"code":"<redacted>")"},
             {R"({"codes":"kept","description":"code"})",
              R"({"codes":"kept","description":"code"})"},
             {"not json at all", "not json at all"},
         }) {
        EXPECT_EQ(trace::redactSecrets(c.in), c.out) << c.in;
    }
}

// A request id is shown as its fingerprint: the same id, however it is escaped, gives the same
// one, so a round trip can be followed through the lines; the id itself never shows.
TEST(TraceRedaction, ShowsRequestIdsAsFingerprints) {
    const std::string id = "3f1c0a9e5d7b42c68e0f1a2b3c4d5e6f";
    const std::string shown = "<id " + fingerprint(id) + ">";
    // A fingerprint is 8 lowercase hex digits, the same for equal ids and different when one
    // character is added.
    ASSERT_EQ(fingerprint(id).size(), 8u);
    EXPECT_EQ(fingerprint(id).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fingerprint(id), fingerprint(std::string(id)));
    EXPECT_NE(fingerprint(id), fingerprint(id + "0"));
    struct Case {
        std::string in;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"request_id":")" + id + R"(","expires_in":300})",
              R"({"request_id":")" + shown + R"(","expires_in":300})"},
             {R"({"status":"pending", "request_id" : ")" + id + R"("})",
              R"({"status":"pending", "request_id" : ")" + shown + R"("})"},
             {R"({"requestId":")" + id + R"(","result":["s"]})",
              R"({"requestId":")" + shown + R"(","result":["s"]})"},
             {R"({"request\u005fid":")" + id + R"("})",
              R"({"request\u005fid":")" + shown + R"("})"},
             {R"({"request_id":"\u0033)" + id.substr(1) + R"("})",
              R"({"request_id":")" + shown + R"("})"},
             {R"({"request_id":")" + id, R"({"request_id":")" + shown + R"(")"},  // cut short
             {R"({"request_id":7})", R"({"request_id":7})"},
         }) {
        auto out = trace::redactSecrets(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        // No 12-character slice of the id may remain anywhere in the output.
        EXPECT_EQ(out.find(id.substr(4, 12)), std::string::npos) << c.in;
    }
}

// Valid text passes through unchanged. Each invalid byte or cut-short sequence is replaced: the
// surrogate encoding gives one replacement per byte, three in all, and the overlong pair gives
// two.
TEST(TraceUTF8, ReplacesEachInvalidSequence) {
    EXPECT_EQ(trace::validUTF8("ok €"), "ok €");
    EXPECT_EQ(trace::validUTF8("a\xff"
                               "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(trace::validUTF8("\xC3"), "\xEF\xBF\xBD");  // cut short
    EXPECT_EQ(trace::validUTF8("\xED\xA0\x80"),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");                    // surrogate
    EXPECT_EQ(trace::validUTF8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

// With the flag off, nothing is printed. Once it is on, each line is printed followed by a line
// break, so the end marker's own line break leaves an empty line at the end.
TEST_F(TraceTest, PrintsOnlyWhileDebugIsOn) {
    auto request = *AuthV2::getResult("r1", "c1").request();
    testing::internal::CaptureStdout();
    trace::pirntRequest(request);
    trace::printResponse(nullptr, std::nullopt, platform::TransportError{28, "Timeout"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    TarloApp::shared().setEnableDebug(true);
    testing::internal::CaptureStdout();
    trace::printResponse(nullptr, std::nullopt, platform::TransportError{28, "Timeout"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Response START ##########################]\nError: Timeout\n"
              "[Response END ############################]\n\n");
}

}  // namespace
}  // namespace tarlo
