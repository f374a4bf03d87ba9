// What an error says about itself: the body excerpt (short, one line, redacted, whole UTF-8
// characters) and the descriptions of APIError and Error.
#include <gtest/gtest.h>

#include "api/body_excerpt.h"
#include "tarlo/core/error.h"

namespace tarlo {
namespace {

// Checks api::bodyExcerpt row by row against expected text, then checks that a secret split by the
// inspected part of a large body stays hidden. The rows show the rules. JSON string values under
// access_token, refresh_token and code become <redacted> at any depth. CR, LF and tab become
// spaces, and other control bytes become literal \x escapes. Bytes that are not UTF-8 become a
// three-byte replacement sequence. A body longer than 200 characters is cut and followed by "… (N
// bytes)", with N the size of the whole body.
TEST(BodyExcerpt, ShortOneLineRedactedAndBounded) {
    struct Row {
        const char* name;
        std::string body;
        std::string excerpt;
    };
    const std::string longBody = std::string(250, 'a');
    // These are 199 one-byte characters and two of two bytes each, 203 bytes in all. The excerpt
    // keeps the first 200 characters, which end after the first two-byte one at byte 201, and the
    // marker still reports 203.
    const std::string accents = std::string(199, 'e') + "\xC3\xA9\xC3\xA9";  // 201 characters
    const std::vector<Row> rows = {
        {"empty", "", ""},
        {"plain", R"({"error":"boom"})", R"({"error":"boom"})"},
        {"secrets", R"({"access_token":"tok","nested":{"refresh_token":"ref"},"code":"c"})",
         R"({"access_token":"<redacted>","nested":{"refresh_token":"<redacted>"},"code":"<redacted>"})"},
        {"line breaks and controls", "a\r\nb\tc\x1b[0m\x7f", "a  b c\\x1B[0m\\x7F"},
        {"invalid UTF-8", "ok\xFF", "ok\xEF\xBF\xBD"},
        {"long", longBody, std::string(200, 'a') + "… (250 bytes)"},
        {"cut between characters", accents,
         std::string(199, 'e') + "\xC3\xA9" + "… (" + std::to_string(accents.size()) + " bytes)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(api::bodyExcerpt(dataFromString(row.body)), row.excerpt);
    }
    // A secret cut by the part that is looked at is hidden to its end.
    const std::string huge =
        std::string(16 * 1024 - 20, ' ') + R"({"access_token":")" + std::string(100, 'S') + "\"}";
    // The spaces (16 KiB less 20) and the 17-byte key text put the token's value at byte 16381, so
    // the value straddles the 16 KiB mark. No 'S' may appear, and the size marker must still be
    // present.
    const auto excerpt = api::bodyExcerpt(dataFromString(huge));
    EXPECT_EQ(excerpt.find('S'), std::string::npos);
    EXPECT_NE(excerpt.find("bytes)"), std::string::npos);
}

// Each row pairs an Error with its full description and the HTTP status it reports. A description
// reads "Domain.member (code)", followed by ": " and the reason when there is one. An error built
// around a cause takes its reason and status from that cause.
TEST(ErrorDescription, NamesCodesAndCauses) {
    const auto response = std::make_shared<platform::HTTPURLResponse>(
        *platform::URL::make("http://127.0.0.1/api"), 500);
    // withBodyExcerpt sets the text shown after "body:", so "oops" appears while the stored data
    // is "x".
    const APIError http =
        APIError::httpError(500, response, dataFromString("x")).withBodyExcerpt("oops");
    const APIError transport = APIError::transportError({7, "Couldn't connect to server: refused"});
    struct Row {
        Error error;
        std::string description;
        std::optional<std::int64_t> status;
    };
    const std::vector<Row> rows = {
        {TarloError::userCanceled, "TarloError.userCanceled (4)", {}},
        {Error(TarloError::illegalState, "no client id is configured"),
         "TarloError.illegalState (7): no client id is configured",
         {}},
        {http, "APIError.httpError (1): httpError: HTTP status 500; body: oops", 500},
        {APIError::httpError(404, response, std::nullopt),
         "APIError.httpError (1): httpError: HTTP status 404", 404},
        {APIError::parseError(dataFromString("12345")),
         "APIError.parseError (2): parseError: the body is not the expected record; body of 5 "
         "bytes",
         {}},
        {APIError::unknownError(), "APIError.unknownError (3): unknownError: no HTTP response", {}},
        {APIError::invalidData(), "APIError.invalidData (4): invalidData: no body", {}},
        {Error(TarloError::unknown, Error(http)),
         "TarloError.unknown (1): httpError: HTTP status 500; body: oops", 500},
        {Error(TarloError::networkError, Error(transport)),
         "TarloError.networkError (6): transportError: Couldn't connect to server: refused",
         {}},
        // A cause's cause and reason are kept when an error is made again from one.
        {Error(TarloError::userCanceled,
               Error(TarloError::unknown, Error(TarloError::unknown, Error(http)))),
         "TarloError.userCanceled (4): httpError: HTTP status 500; body: oops", 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_EQ(row.error.description(), row.description);
        EXPECT_EQ(row.error.httpStatus(), row.status);
    }
    // The code and domain stay those of the error itself.
    const Error mapped(TarloError::unknown, Error(http));
    // Wrapping http keeps TarloError's domain and code 1, while cause() still reaches the APIError
    // with status 500.
    EXPECT_EQ(mapped.domain(), kTarloErrorDomain);
    EXPECT_EQ(mapped.code(), 1);
    EXPECT_EQ(mapped, TarloError::unknown);
    ASSERT_NE(mapped.cause(), nullptr);
    EXPECT_EQ(mapped.cause()->status(), 500);
    const Error direct(http);
    // An Error made straight from an APIError has that same APIError as its cause.
    EXPECT_EQ(direct.cause(), direct.apiError());
}

}  // namespace
}  // namespace tarlo
