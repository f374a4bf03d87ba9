// What the readers do with texts a hostile or broken wallet service sends: nesting deeper than
// the library accepts, NUL characters, request ids and lifetimes no service would issue.
#include <gtest/gtest.h>

#include <string>

#include "tarlo/core/json_value.h"
#include "tarlo/records/auth_result_reponse.h"
#include "tarlo/records/prepare_reponse.h"
#include "tarlo/records/tarlo_auth_token.h"
#include "tarlo/records/tarlo_user.h"

namespace tarlo {
namespace {

/// `depth` levels of arrays and objects in turn, around a string: [{"k":[{"k":"x"}]}] for 4.
std::string nested(std::size_t depth) {
    std::string open, close;
    for (std::size_t level = 0; level < depth; ++level) {
        if (level % 2 == 0) {
            open += "[";
            close += "]";
        } else {
            open += R"({"k":)";
            close += "}";
        }
    }
    std::reverse(close.begin(), close.end());
    return open + R"("x")" + close;
}

/// The text as the JSON string literal a service would send it in.
std::string literal(const std::string& text) {
    return nlohmann::json(text).dump();
}

TEST(JSONDepth, TheLimitIsExactAndHoldsForArraysAndObjects) {
    EXPECT_TRUE(parseJSON(nested(kMaximumJSONDepth)));
    EXPECT_FALSE(parseJSON(nested(kMaximumJSONDepth + 1)));
    EXPECT_TRUE(
        parseJSON(std::string(kMaximumJSONDepth, '[') + std::string(kMaximumJSONDepth, ']')));
    EXPECT_FALSE(parseJSON(std::string(kMaximumJSONDepth + 1, '[') +
                           std::string(kMaximumJSONDepth + 1, ']')));
    // Deep nesting that is also broken, or never closed: no value, no crash.
    for (std::size_t depth : {1'000U, 100'000U, 1'000'000U}) {
        EXPECT_FALSE(parseJSON(std::string(depth, '[') + std::string(depth, ']'))) << depth;
        EXPECT_FALSE(parseJSON(std::string(depth, '['))) << depth;
    }
    // Brackets inside strings are not nesting.
    EXPECT_TRUE(parseJSON(literal(std::string(100'000, '['))));
    // Depth returns to zero after a closed level: siblings do not add up.
    std::string siblings = "[";
    for (int i = 0; i < 1000; ++i) {
        siblings += (i ? "," : "") + nested(kMaximumJSONDepth - 1);
    }
    EXPECT_TRUE(parseJSON(siblings + "]"));
}

TEST(JSONDepth, AnOverDeepAnswerDoesNotReadAndAnOverDeepResultIsPlainText) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_FALSE(decodeJSON<TarloUser>(deep));
    EXPECT_FALSE(
        decodeJSON<AuthResultReponse>(R"({"request_id":"R","status":"confirm","x":)" + deep + "}"));

    // The result text follows the lenient rule: kept as text, no structured form.
    for (const std::string& result :
         {deep, nested(kMaximumJSONDepth + 1), "{\"a\":" + nested(80'000) + "}"}) {
        auto record = decodeJSON<AuthResultReponse>(
            R"({"request_id":"R","status":"pending","result":)" + literal(result) + "}");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->result(), result);
        EXPECT_FALSE(record->resultObject());
        // Copies and the flag form's JSON of the record stay cheap.
        const AuthResultReponse copy = *record;
        EXPECT_EQ(copy.dictionary()["result"], result);
    }

    // At the limit the structured form is there, and copying, comparing, writing and
    // destroying it works.
    const std::string deepest = "{\"a\":" + nested(kMaximumJSONDepth - 1) + "}";
    auto record = decodeJSON<AuthResultReponse>(
        R"({"request_id":"R","status":"confirm","result":)" + literal(deepest) + "}");
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->resultObject());
    const AuthResultReponse copy = *record;
    EXPECT_EQ(copy.resultObject(), record->resultObject());
    std::string written;
    JSONWriter(written).value(*copy.resultObject());
    EXPECT_EQ(parseJSON(written), record->resultObject());
}

TEST(OutsideTexts, ANulCharacterFailsTheRecordThatHoldsIt) {
    struct Case {
        std::string json;
        bool readable;
    };
    const std::string nul = R"(a\u0000b)";
    const std::vector<Case> users = {
        {R"({"userid":"u","address":"0x1","sub":"s"})", true},
        {R"({"userid":"u","address":"0x1)" + nul + R"(","sub":"s"})", false},
        {R"({"userid":")" + nul + R"(","address":"0x1","sub":"s"})", false},
        {R"({"userid":"u","address":"0x1","sub":"\u0000"})", false},
        // Keys the record does not read may hold anything.
        {R"({"userid":"u","address":"0x1","sub":"s","other":")" + nul + R"("})", true},
    };
    for (const auto& c : users) {
        EXPECT_EQ(decodeJSON<TarloUser>(c.json).has_value(), c.readable) << c.json;
    }
    const std::vector<Case> tokens = {
        {R"({"access_token":"a","expires_in":1,"token_type":"b","refresh_token":"r"})", true},
        {R"({"access_token":")" + nul + R"(","expires_in":1,"token_type":"b","refresh_token":"r"})",
         false},
        {R"({"access_token":"a","expires_in":1,"token_type":")" + nul + R"(","refresh_token":"r"})",
         false},
        {R"({"access_token":"a","expires_in":1,"token_type":"b","refresh_token":")" + nul + R"("})",
         false},
    };
    for (const auto& c : tokens) {
        EXPECT_EQ(decodeJSON<TarloAuthToken>(c.json).has_value(), c.readable) << c.json;
    }
    const std::vector<Case> results = {
        {R"({"request_id":"R","status":"confirm","result":"code"})", true},
        {R"({"request_id":"R)" + nul + R"(","status":"confirm","result":"code"})", false},
        {R"({"request_id":"R","status":"confirm","result":"code)" + nul + R"("})", false},
        // NUL inside the structured result is escaped wherever it goes: no harm.
        {R"({"request_id":"R","status":"confirm","result":"{\"k\":\"\\u0000\"}"})", true},
    };
    for (const auto& c : results) {
        EXPECT_EQ(decodeJSON<AuthResultReponse>(c.json).has_value(), c.readable) << c.json;
    }
    EXPECT_FALSE(decodeJSON<PrepareReponse>(R"({"request_id":")" + nul + R"(","expires_in":1})"));
}

TEST(PrepareReponseReading, RefusesRequestIdsAndLifetimesNoServiceIssues) {
    const std::string longest(PrepareReponse::maximumRequestIdLength, 'r');
    struct Case {
        std::string requestId;  // as a JSON value
        std::string expiresIn;
        bool readable;
    };
    const std::vector<Case> cases = {
        {R"("R1")", "600", true},
        {R"("R1")", "0", true},
        {R"("R1")", "-0.0", true},
        {R"("R1")", "1e308", true},
        {literal(longest), "600", true},
        {R"("")", "600", false},
        {literal(longest + "r"), "600", false},
        {literal(std::string(140 * 1024, 'r')), "600", false},
        {R"("R1")", "-1", false},
        {R"("R1")", "-1e308", false},
        {R"("R1")", "1e400", false},  // no JSON number: out of range
    };
    for (const auto& c : cases) {
        const std::string json =
            R"({"request_id":)" + c.requestId + R"(,"expires_in":)" + c.expiresIn + "}";
        auto prepare = decodeJSON<PrepareReponse>(json);
        EXPECT_EQ(prepare.has_value(), c.readable) << json.substr(0, 80);
    }
}

}  // namespace
}  // namespace tarlo
