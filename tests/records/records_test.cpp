// Reading and writing the wire records.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tarlo/core/json_value.h"
#include "tarlo/core/tarlo_error.h"
#include "tarlo/records/auth_result_reponse.h"
#include "tarlo/records/prepare_reponse.h"
#include "tarlo/records/tarlo_auth_token.h"
#include "tarlo/records/tarlo_user.h"

namespace tarlo {
namespace {

// One row of a reading table: the JSON text and whether the reader should accept it. PrintTo makes
// gtest print the JSON instead of raw bytes when a row fails.
struct ReadCase {
    const char* json;
    bool readable;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.json; }
};

class UserReading : public testing::TestWithParam<ReadCase> {};

// Every readable row in the table carries the same three values, so one set of checks covers them
// all. The third row sends an accessTokenInfo object, yet the check still expects
// accessTokenInfo() to be empty.
TEST_P(UserReading, AcceptsExactlyTheRecordForm) {
    auto user = decodeJSON<TarloUser>(GetParam().json);
    EXPECT_EQ(user.has_value(), GetParam().readable) << GetParam().json;
    if (user) {
        EXPECT_EQ(user->userId(), "u1");
        EXPECT_EQ(user->address(), "0xabc");
        EXPECT_EQ(user->sub(), "s1");
        EXPECT_FALSE(user->accessTokenInfo());
    }
}

// Unknown extra keys are ignored. Key names must match exactly, so "userId" fails. Each of the
// three keys must be present and hold a string, since null and 7 both fail. Only an object is
// read: an array, a bare string, empty text and an unclosed brace all give no value.
INSTANTIATE_TEST_SUITE_P(
    Table, UserReading,
    testing::Values(
        ReadCase{R"({"userid":"u1","address":"0xabc","sub":"s1"})", true},
        ReadCase{R"({"userid":"u1","address":"0xabc","sub":"s1","extra":[1,{"x":null}]})", true},
        ReadCase{
            R"({"userid":"u1","address":"0xabc","sub":"s1","accessTokenInfo":{"access_token":"t","expires_in":1,"token_type":"b","refresh_token":"r"}})",
            true},
        ReadCase{R"({"userId":"u1","address":"0xabc","sub":"s1"})", false},
        ReadCase{R"({"userid":"u1","address":"0xabc"})", false},
        ReadCase{R"({"userid":null,"address":"0xabc","sub":"s1"})", false},
        ReadCase{R"({"userid":7,"address":"0xabc","sub":"s1"})", false},
        ReadCase{R"(["u1","0xabc","s1"])", false}, ReadCase{R"("u1")", false}, ReadCase{"", false},
        ReadCase{"{", false}),
    [](const auto& info) { return test::caseName(info.param.json, info.index); });

class TokenReading : public testing::TestWithParam<ReadCase> {};

// Both readable rows must give these values: "a", "r", "Bearer" and a lifetime of 3600, whether
// written 3600 or 3600.0 and in any key order.
TEST_P(TokenReading, AcceptsExactlyTheRecordForm) {
    auto token = decodeJSON<TarloAuthToken>(GetParam().json);
    EXPECT_EQ(token.has_value(), GetParam().readable) << GetParam().json;
    if (token) {
        EXPECT_EQ(token->accessToken(), "a");
        EXPECT_EQ(token->refreshToken(), "r");
        EXPECT_EQ(token->tokenType(), "Bearer");
        EXPECT_DOUBLE_EQ(token->expiresIn(), 3600.0);
    }
}

// The lifetime must be a JSON number; the string "3600", null and true are refused. The
// refresh_token key is required, and access_token must be a string, so 1 fails.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenReading,
    testing::Values(
        ReadCase{
            R"({"access_token":"a","expires_in":3600,"token_type":"Bearer","refresh_token":"r"})",
            true},
        ReadCase{
            R"({"refresh_token":"r","token_type":"Bearer","expires_in":3600.0,"access_token":"a","x":1})",
            true},
        ReadCase{R"({"access_token":"a","expires_in":3600,"token_type":"Bearer"})", false},
        ReadCase{
            R"({"access_token":"a","expires_in":"3600","token_type":"Bearer","refresh_token":"r"})",
            false},
        ReadCase{
            R"({"access_token":"a","expires_in":null,"token_type":"Bearer","refresh_token":"r"})",
            false},
        ReadCase{
            R"({"access_token":"a","expires_in":true,"token_type":"Bearer","refresh_token":"r"})",
            false},
        ReadCase{
            R"({"access_token":1,"expires_in":3600,"token_type":"Bearer","refresh_token":"r"})",
            false}),
    [](const auto& info) { return test::caseName(info.param.json, info.index); });

// The lifetime may be fractional (0.5), and extra keys are ignored. Either key missing, a null
// request id, a lifetime sent as a string, or a top-level array or null all fail.
TEST(PrepareReponseReading, RequiresBothKeys) {
    auto prepare = decodeJSON<PrepareReponse>(R"({"request_id":"R1","expires_in":600})");
    ASSERT_TRUE(prepare);
    EXPECT_EQ(prepare->requestId(), "R1");
    EXPECT_DOUBLE_EQ(prepare->expiresIn(), 600.0);
    EXPECT_TRUE(decodeJSON<PrepareReponse>(R"({"request_id":"R1","expires_in":0.5,"x":"y"})"));
    for (const char* bad : {R"({"request_id":"R1"})", R"({"expires_in":600})",
                            R"({"request_id":null,"expires_in":600})",
                            R"({"request_id":"R1","expires_in":"600"})", "[]", "null"}) {
        EXPECT_FALSE(decodeJSON<PrepareReponse>(bad)) << bad;
    }
}

// Expected outcome of reading an auth result: std::nullopt in result or resultObject means that
// part is expected to be absent.
struct ResultCase {
    const char* json;
    bool readable;
    std::optional<std::string> result;
    std::optional<nlohmann::json> resultObject;
    friend void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.json; }
};

class AuthResultReading : public testing::TestWithParam<ResultCase> {};

TEST_P(AuthResultReading, ReadsResultLeniently) {
    const auto& c = GetParam();
    auto record = decodeJSON<AuthResultReponse>(c.json);
    // ASSERT rather than EXPECT, so the value checks below only run on a record whose readability
    // matched the row.
    ASSERT_EQ(record.has_value(), c.readable) << c.json;
    if (record) {
        EXPECT_EQ(record->requestId(), "R");
        EXPECT_EQ(record->result(), c.result) << c.json;
        EXPECT_EQ(record->resultObject(), c.resultObject) << c.json;
    }
}

// The record still reads when result is a number, null or an object, but both result forms stay
// empty; only a JSON string is kept. The structured form appears only when that string parses to
// an object or an array of strings: "[\"a\",1]" and "42" stay text only. Status must be one of the
// exact lower-case texts, so "Confirm", "done", null or a missing status fail, and request_id must
// be a string.
INSTANTIATE_TEST_SUITE_P(
    Table, AuthResultReading,
    testing::Values(
        ResultCase{R"({"request_id":"R","status":"pending"})", true, std::nullopt, std::nullopt},
        ResultCase{R"({"request_id":"R","status":"confirm","result":5})", true, std::nullopt,
                   std::nullopt},
        ResultCase{R"({"request_id":"R","status":"confirm","result":null})", true, std::nullopt,
                   std::nullopt},
        ResultCase{R"({"request_id":"R","status":"confirm","result":{"a":1}})", true, std::nullopt,
                   std::nullopt},
        ResultCase{R"({"request_id":"R","status":"confirm","result":"code-123"})", true, "code-123",
                   std::nullopt},
        ResultCase{R"({"request_id":"R","status":"confirm","result":"[\"a\",\"b\"]"})", true,
                   R"(["a","b"])", nlohmann::json::array({"a", "b"})},
        ResultCase{R"({"request_id":"R","status":"confirm","result":"[]"})", true, "[]",
                   nlohmann::json::array()},
        ResultCase{R"({"request_id":"R","status":"confirm","result":"[\"a\",1]"})", true,
                   R"(["a",1])", std::nullopt},
        ResultCase{R"({"request_id":"R","status":"confirm","result":"{\"k\":[1]}"})", true,
                   R"({"k":[1]})", nlohmann::json{{"k", {1}}}},
        ResultCase{R"({"request_id":"R","status":"confirm","result":"42"})", true, "42",
                   std::nullopt},
        ResultCase{R"({"request_id":"R","status":"unknown"})", true, std::nullopt, std::nullopt},
        ResultCase{R"({"request_id":"R","status":"Confirm"})", false, std::nullopt, std::nullopt},
        ResultCase{R"({"request_id":"R","status":"done"})", false, std::nullopt, std::nullopt},
        ResultCase{R"({"request_id":"R","status":null})", false, std::nullopt, std::nullopt},
        ResultCase{R"({"request_id":"R"})", false, std::nullopt, std::nullopt},
        ResultCase{R"({"status":"confirm","result":"x"})", false, std::nullopt, std::nullopt},
        ResultCase{R"({"request_id":1,"status":"confirm"})", false, std::nullopt, std::nullopt}),
    [](const auto& info) { return test::caseName(info.param.json, info.index); });

// Matching is exact: case and a trailing space both make the text unknown. rawValue maps a status
// back to its text.
TEST(AuthResultStatus, MatchesTheFourTextsExactly) {
    EXPECT_EQ(authResultStatusFromRawValue("confirm"), AuthResultStatus::confirm);
    EXPECT_EQ(authResultStatusFromRawValue("unknown"), AuthResultStatus::unknown);
    EXPECT_FALSE(authResultStatusFromRawValue("PENDING"));
    EXPECT_FALSE(authResultStatusFromRawValue("prepare "));
    EXPECT_EQ(rawValue(AuthResultStatus::prepare), "prepare");
}

// Keys come out in the record's declared order, not the input order, and "/" is written as "\/".
// The user's accessTokenInfo is left out of the JSON even though one was passed in.
TEST(RecordWriting, WritesKeysInDeclaredOrder) {
    auto token = TarloAuthToken("a/b", "r", 3600, "Bearer");
    EXPECT_EQ(
        JSON::encoder().encode(token),
        R"({"access_token":"a\/b","expires_in":3600,"token_type":"Bearer","refresh_token":"r"})");

    auto user = TarloUser("u", "0x1", "s", token);
    EXPECT_EQ(JSON::encoder().encode(user), R"({"userid":"u","address":"0x1","sub":"s"})");
    // dictionary() and the subscript give the written form, so the unwritten accessTokenInfo key
    // yields nothing.
    EXPECT_EQ(user.dictionary(),
              (nlohmann::json{{"userid", "u"}, {"address", "0x1"}, {"sub", "s"}}));
    EXPECT_EQ(user["sub"], nlohmann::json("s"));
    EXPECT_FALSE(user["accessTokenInfo"]);

    // The unknown key "x" is dropped when writing, and the absent result is not written at all.
    auto pending = decodeJSON<AuthResultReponse>(R"({"request_id":"R","status":"pending","x":1})");
    ASSERT_TRUE(pending);
    EXPECT_EQ(JSON::encoder().encode(*pending), R"({"request_id":"R","status":"pending"})");
    // Keys arrive out of order here, and the result string is written back exactly as it was read.
    auto confirmed = decodeJSON<AuthResultReponse>(
        R"({"status":"confirm","result":"[\"s\"]","request_id":"R"})");
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(JSON::encoder().encode(*confirmed),
              R"({"request_id":"R","status":"confirm","result":"[\"s\"]"})");

    // This form uses the camelCase key requestId and a real array of strings. It survives a round
    // trip, but a mixed array or the snake_case key is refused.
    auto compact = AuthResultObjectiveC("R", {"x", "y"});
    EXPECT_EQ(JSON::encoder().encode(compact), R"({"requestId":"R","result":["x","y"]})");
    auto back = decodeJSON<AuthResultObjectiveC>(*JSON::encoder().encode(compact));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result(), (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE(decodeJSON<AuthResultObjectiveC>(R"({"requestId":"R","result":["x",1]})"));
    EXPECT_FALSE(decodeJSON<AuthResultObjectiveC>(R"({"request_id":"R","result":[]})"));
}

// Infinity has no JSON number form, so encoding fails. dictionary() then falls back to an empty
// object, and the subscript finds nothing.
TEST(RecordWriting, DictionaryIsEmptyWhenTheRecordCannotBeWritten) {
    auto token = TarloAuthToken("a", "r", std::numeric_limits<double>::infinity(), "Bearer");
    EXPECT_FALSE(JSON::encoder().encode(token));
    EXPECT_EQ(token.dictionary(), nlohmann::json::object());
    EXPECT_FALSE(token["access_token"]);
}

// Equality looks only at the access token: a and b differ in refresh token, lifetime and type, yet
// they compare equal.
TEST(TarloAuthTokenEquality, ComparesAccessTokenOnly) {
    TarloAuthToken a("same", "r1", 1, "Bearer"), b("same", "r2", 2, "mac"),
        c("other", "r1", 1, "Bearer");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != c);
}

// The numeric code of each error is checked against a fixed value (none 0, userCanceled 4,
// illegalState 7). toString gives the case name, and the domain text is fixed.
TEST(TarloErrorCodes, AreThePositions) {
    EXPECT_EQ(code(TarloError::none), 0);
    EXPECT_EQ(code(TarloError::userCanceled), 4);
    EXPECT_EQ(code(TarloError::illegalState), 7);
    EXPECT_EQ(toString(TarloError::badParameters), "badParameters");
    EXPECT_EQ(kTarloErrorDomain, "tarlo.TarloError");
}

}  // namespace
}  // namespace tarlo
