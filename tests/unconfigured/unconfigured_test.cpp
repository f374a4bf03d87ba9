// A process in which the library is never configured: every operation that needs a client id
// or a base address fails at once, and nothing is sent.
#include <gtest/gtest.h>

#include "tarlo/api/auth_v2.h"
#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/auth/redirect_uri.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/core/json_value.h"

namespace tarlo {
namespace {

// Each result-returning call must fail before it returns, so all three errors are already in
// `errors` when the size is checked; illegalState is expected because no client id is set.
TEST(Unconfigured, EveryOperationFailsAtOnceOnTheCallingThread) {
    ASSERT_FALSE(TarloApp::shared().clientId());
    AuthManager manager;
    std::vector<Error> errors;
    // ASSERT_FALSE here returns from the lambda only, so a success would be reported as a failure
    // without stopping the test.
    auto record = [&](Result<ResultDictionary> r) {
        ASSERT_FALSE(r.ok());
        errors.push_back(r.error());
    };
    manager.logIn(record);
    manager.sign("q", record);
    manager.requestAuthResult(record);
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& error : errors) {
        EXPECT_EQ(error, TarloError::illegalState);
    }
    EXPECT_FALSE(manager.isLoginIn());

    bool flagCalled = false;
    // The overload with a flag callback must also answer synchronously with illegalState, which
    // `flagCalled` proves right after the call.
    manager.logIn([&](bool ok, const FlagValue& value) {
        flagCalled = true;
        EXPECT_FALSE(ok);
        EXPECT_EQ(std::get<Error>(value), TarloError::illegalState);
    });
    EXPECT_TRUE(flagCalled);
}

TEST(Unconfigured, NoAddressCarriesTheRedirectURI) {
    AuthManager manager;
    // Without configuration makeRedirectURI yields an empty string, and no address, not even one
    // with the tarlo scheme, counts as the redirect URI.
    EXPECT_EQ(AuthManager::makeRedirectURI(), "");
    EXPECT_FALSE(manager.application(nullptr, *platform::URL::make("tarlo://anything")));
    EXPECT_FALSE(
        manager.application(nullptr, *platform::URL::make("x://y"), std::nullopt, std::any()));
    EXPECT_FALSE(redirectURI());
    EXPECT_FALSE(isRedirectURI("tarlo://anything"));
    EXPECT_FALSE(isRedirectURI("tarlo://"));
}

TEST(Unconfigured, RouterHasNoRequestAndTheProviderFailsAtOnce) {
    EXPECT_FALSE(AuthV2::getAccount("t").url());
    EXPECT_FALSE(AuthV2::prepare("c", App2AppAuthType::auth).request());
    // Debug is on while stdout is captured, so the empty capture shows that failing before any
    // request prints no trace; each provider call must fail with badParameters before returning,
    // hence `calls` is 2.
    testing::internal::CaptureStdout();
    TarloApp::shared().setEnableDebug(true);
    int calls = 0;
    auto provider = TarloWalletAPIProvider::make();
    provider->requestUserInfo("t", [&](Result<TarloUser> r) {
        ++calls;
        EXPECT_EQ(r.error(), TarloError::badParameters);
    });
    provider->requestPrepareSign("c", App2AppAuthType::sign, "jwt", [&](Result<PrepareReponse> r) {
        ++calls;
        EXPECT_EQ(r.error(), TarloError::badParameters);
    });
    TarloApp::shared().setEnableDebug(false);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing traced
}

}  // namespace
}  // namespace tarlo
