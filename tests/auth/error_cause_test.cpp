// Why a round trip failed reaches the host: for each fault of the wallet service, the error's
// code keeps its meaning and its description gives the cause (HTTP status and a short, redacted
// excerpt of the answer, or the transport's message), with nothing secret in it.
#include <gtest/gtest.h>

#include "support/round_trip_fixture.h"

namespace tarlo {
namespace {

using emulator::Decision;
using emulator::Endpoint;
using emulator::Fault;

// Each test makes the emulated wallet service fail in one chosen way, or leaves out something a
// request needs, then checks the single error its login, signing or account completion receives:
// its code or APIError member, its HTTP status and texts its description must hold. Rows of
// expectations drive two tests, one pass of the loop per row on the fixture's shared manager,
// service and wallet. The value below is planted in fault bodies so every description can be
// searched for it.
constexpr const char* kSecret = "s3cr3t-7f1c2a";

// Adds nothing to RoundTripTest; the tests use its service_, wallet_, manager_, session_ and
// until().
class ErrorCauseTest : public test::RoundTripTest {};

// One fault scenario; a row sets either tarloError or apiError, and the loop picks its check by
// whether tarloError is set.
struct CauseRow {
    const char* name;
    Endpoint endpoint;
    Fault fault;
    Decision decision;
    // A TarloError, or (for the code exchange) the APIError member.
    std::optional<TarloError> tarloError;
    std::optional<APIError::Member> apiError;
    // Empty where the error must carry no status, even for a 200 answer, as in the row confirmed
    // without a code.
    std::optional<std::int64_t> httpStatus;
    // Each text only has to appear somewhere in the description, not make up all of it.
    std::vector<std::string> described;  // texts the description holds
};

TEST_F(ErrorCauseTest, EachFaultOfALoginCarriesItsCause) {
    // The planted value sits in an access_token field, and its row expects "<redacted>" in its
    // place.
    const std::string secretBody =
        std::string(R"({"error":"server_error","access_token":")") + kSecret + R"("})";
    // The rows show the expected cleaning: a newline becomes a space, the escape byte is written
    // as \x1B, CRLF becomes two spaces, and a 10000-byte body is cut short with "… (10000 bytes)".
    const std::vector<CauseRow> rows = {
        {"prepare 500 with a secret in the body",
         Endpoint::prepare,
         Fault{.status = 500, .body = secretBody},
         Decision::approve,
         TarloError::unknown,
         {},
         500,
         {"TarloError.unknown (1): httpError: HTTP status 500; body: ", "server_error",
          R"("access_token":"<redacted>")"}},
        {"prepare not JSON",
         Endpoint::prepare,
         Fault{.body = "<html>\n\x1b[31moops</html>"},
         Decision::approve,
         TarloError::unknown,
         {},
         {},
         {"parseError: the body is not the expected record; body: <html> \\x1B[31moops</html>"}},
        {"prepare closes mid-body",
         Endpoint::prepare,
         Fault{.closeMidBody = true},
         Decision::approve,
         TarloError::networkError,
         {},
         {},
         {"TarloError.networkError (6): transportError: "}},
        {"prepare answers ten kilobytes",
         Endpoint::prepare,
         Fault{.status = 502, .body = std::string(10000, 'x')},
         Decision::approve,
         TarloError::unknown,
         {},
         502,
         {"HTTP status 502", "… (10000 bytes)"}},
        {"cancelled in the wallet",
         Endpoint::result,
         Fault{},
         Decision::cancel,
         TarloError::userCanceled,
         {},
         404,
         {"TarloError.userCanceled (4): httpError: HTTP status 404; body: ", "canceled"}},
        {"result 503",
         Endpoint::result,
         Fault{.status = 503, .body = "down\r\nfor maintenance"},
         Decision::approve,
         TarloError::unknown,
         {},
         503,
         {"body: down  for maintenance"}},
        {"confirmed without a code",
         Endpoint::result,
         Fault{.status = 200, .body = R"({"request_id":"x","status":"confirm"})"},
         Decision::approve,
         TarloError::unknown,
         {},
         {},
         {"confirmed without an authorization code"}},
        {"token 400 with a secret in the body",
         Endpoint::token,
         Fault{.status = 400,
               .body = std::string(R"({"error":"invalid_grant","refresh_token":")") + kSecret +
                       R"("})"},
         Decision::approve,
         {},
         APIError::Member::httpError,
         400,
         {"APIError.httpError (1): httpError: HTTP status 400; body: ", "invalid_grant"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing first keeps an earlier row's fault from changing this row's outcome; each row
        // sets exactly one fault.
        service_.clearFaults();
        service_.setFault(row.endpoint, row.fault);
        wallet_->setDecision(row.decision);
        test::Completions login;
        manager_->logIn(login.handler());
        // until() keeps running the queues until the single completion has arrived or it gives up.
        ASSERT_TRUE(until([&] { return login.count() == 1; }));
        const auto error = login.error(0);
        ASSERT_TRUE(error);
        if (row.tarloError) {
            EXPECT_EQ(*error, *row.tarloError);
            // The codes keep their meaning: mapError of the cause gives the same code.
            if (error->cause() != nullptr && row.httpStatus != 404) {
                EXPECT_EQ(AuthManager::mapError(*error->cause()), *row.tarloError);
            }
        } else {
            ASSERT_NE(error->apiError(), nullptr);
            EXPECT_EQ(error->apiError()->member(), *row.apiError);
        }
        EXPECT_EQ(error->httpStatus(), row.httpStatus);
        const auto description = error->description();
        for (const auto& text : row.described) {
            EXPECT_NE(description.find(text), std::string::npos) << description;
        }
        // Every row, whatever its fault, must keep the planted value out, stay on one line and
        // stay under 400 characters.
        EXPECT_EQ(description.find(kSecret), std::string::npos) << description;
        EXPECT_EQ(description.find('\n'), std::string::npos) << description;
        EXPECT_LT(description.size(), 400U) << description;
    }
}

// Each row leaves out something the request needs, so it fails before anything is sent and has no
// cause behind it.
TEST_F(ErrorCauseTest, FailuresFoundBeforeSendingSayWhy) {
    struct Row {
        const char* name;
        std::function<void(CompletionHandler)> call;
        TarloError code;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"account without a token",
         [&](CompletionHandler done) {
             AuthManager::shared().logOut();
             manager_->requestUserInfo(std::move(done));
         },
         TarloError::illegalState, "no user is logged in (no token is held)"},
        {"signing with items without a key",
         [&](CompletionHandler done) {
             TarloApp::shared().setJwtSigningKey(std::nullopt);
             manager_->sign("0xabc", {HashData::makeAuth("a")}, std::move(done));
         },
         TarloError::illegalState, "no JWT signing key is set"},
        {"no usable base address",
         [&](CompletionHandler done) {
             // The base address does not parse, so no request URL can be built.
             TarloApp::shared().configure(
                 TarloConfigure("client.round.trip", 2, "not a base address", std::nullopt));
             manager_->logIn(std::move(done));
         },
         TarloError::badParameters,
         "no request could be built: the library has no usable base address"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::Completions calls;
        row.call(calls.handler());
        // No completion executor is set in this fixture, so the completion runs inside the call.
        ASSERT_EQ(calls.count(), 1U);  // on this thread, before the call returned
        const auto error = calls.error(0);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, row.code);
        EXPECT_EQ(error->reason(), row.reason);
        // With no cause, the description is exactly the error's name, a colon and the reason.
        EXPECT_EQ(error->description(), error->name() + ": " + row.reason);
        EXPECT_EQ(error->cause(), nullptr);
    }
}

TEST_F(ErrorCauseTest, BecameActiveAndAnUnreachableServiceSayWhy) {
    // The user is never sent back by the wallet, so the host becoming active ends the login with
    // userCanceled.
    wallet_->setUserReturn(emulator::UserReturn::byHand);
    test::Completions login;
    manager_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    EXPECT_EQ(login.error(0)->description(),
              "TarloError.userCanceled (4): the host became active before the wallet sent the "
              "user back");

    // With the service stopped, the failure is a transport error and carries no HTTP status.
    service_.stop();
    test::Completions unreachable;
    manager_->logIn(unreachable.handler());
    ASSERT_TRUE(until([&] { return unreachable.count() == 1; }));
    const auto error = unreachable.error(0);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TarloError::networkError);
    EXPECT_NE(error->description().find("transportError: Couldn't connect to server"),
              std::string::npos)
        << error->description();
    EXPECT_FALSE(error->httpStatus());
}

// Logs in on the shared manager, then makes the account request fail with 401 and checks that
// status and body reach the error.
TEST_F(ErrorCauseTest, AccountFailureCarriesItsStatus) {
    test::Completions login;
    // The shared manager is pointed at the fixture's session; the last line restores it.
    AuthManager::shared().setURLSession(session_);
    AuthManager::shared().logOut();
    // The wallet's return is handed to the shared manager on the main queue, because the login
    // here runs on the shared manager.
    wallet_->setReturnHandler([](std::optional<platform::URL> url) {
        platform::MainQueue::async([url] {
            if (url) {
                AuthManager::shared().application(nullptr, *url);
            }
        });
    });
    AuthManager::shared().logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    ASSERT_TRUE(login.at(0).result.ok());
    service_.setFault(Endpoint::userinfo, Fault{.status = 401, .body = R"({"error":"expired"})"});
    test::Completions account;
    manager_->requestUserInfo(account.handler());
    ASSERT_TRUE(until([&] { return account.count() == 1; }));
    const auto error = account.error(0);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TarloError::unknown);
    EXPECT_EQ(error->httpStatus(), 401);
    EXPECT_NE(error->description().find(R"(body: {"error":"expired"})"), std::string::npos);
    // Logging out and dropping the session leave the shared manager as it was for later tests.
    AuthManager::shared().logOut();
    AuthManager::shared().setURLSession(nullptr);
}

}  // namespace
}  // namespace tarlo
