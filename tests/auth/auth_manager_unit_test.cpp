// The auth manager without a wallet service: queries, preconditions, addresses, error mapping.
#include <gtest/gtest.h>

#include <thread>

#include "auth/auth_manager_core.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/system_version.h"
#include "tarlo/testing_hooks.h"

namespace tarlo {
namespace {

using platform::Bundle;

/// Records every call of a result-form completion.
struct Outcomes {
    // Each call of the handler appends its result, so the count shows both whether the completion
    // ran synchronously and whether it ran more than once.
    std::vector<Result<ResultDictionary>> calls;
    CompletionHandler handler() {
        return [this](Result<ResultDictionary> r) { calls.push_back(std::move(r)); };
    }
};

class AuthManagerUnitTest : public testing::Test {
protected:
    // The default setup has an empty base address, which the bad-parameters test shows makes logIn
    // and sign fail. The signing key is set here because sign with items refuses without one.
    void SetUp() override {
        // The bundle identifier becomes the host of the redirect URI, which is why the expected
        // URIs below end in com.example.host.
        Bundle::setMain(Bundle::withInfoDictionary("com.example.host", {}));
        TarloApp::shared().configure(TarloConfigure("client.ios.app", 2, "", std::nullopt));
        TarloApp::shared().setJwtSigningKey("secret");
    }
    void TearDown() override {
        // Both pieces of global state are reset here so that a case that changes the bundle or the
        // HMAC answer cannot leak into the next test.
        Bundle::setMain(nullptr);
        testing_hooks::overrideSupportsHMAC(std::nullopt);
    }
    // This reads the manager's internal state and stored completion, which the public interface
    // does not expose.
    static detail::AuthManagerCore& core(AuthManager& manager) {
        return AuthManagerInspector::core(manager);
    }
};

TEST_F(AuthManagerUnitTest, FreshManagerHasNoUserAndNoToken) {
    AuthManager manager;
    EXPECT_FALSE(manager.isLoginIn());
    EXPECT_FALSE(manager.hasToken());
    EXPECT_FALSE(manager.getCurrentUserAddress());
    EXPECT_FALSE(manager.getCurrentUserUserId());
    EXPECT_FALSE(manager.getCurrentUserAccessToken());
    // The state stays none until a login, sign or result request changes it.
    EXPECT_EQ(core(manager).currentState(), AuthManagerState::none);
}

TEST_F(AuthManagerUnitTest, RedirectURI) {
    struct Case {
        std::optional<std::string> clientId;
        std::optional<std::string> bundle;
        std::string expected;
    };
    const auto& base = TarloApp::shared().deeplinkBaseURL();
    std::string domain = base.substr(base.find("://") + 3);
    // The scheme is "tarlo" followed by the client id up to its first dot, with its case kept.
    // "client.ios.app" gives "tarloclient", while ".leading" and "" give plain "tarlo".
    for (const auto& c : std::vector<Case>{
             {"abc", "com.example.host", "tarloabc://com.example.host"},
             {"AbC.def", "com.example.host", "tarloAbC://com.example.host"},
             {"123e4567-e89b-12d3-a456-426614174000", "Com.Example.Host",
              "tarlo123e4567-e89b-12d3-a456-426614174000://Com.Example.Host"},
             {"client.ios.app", "com.example.host", "tarloclient://com.example.host"},
             {".leading", "com.example.host", "tarlo://com.example.host"},
             {"", "com.example.host", "tarlo://com.example.host"},
             {"client.x", std::nullopt, "tarloclient://" + domain},
         }) {
        Bundle::setMain(Bundle::withInfoDictionary(c.bundle, {}));
        // Every case sets clientId, so dereferencing it here is sound.
        TarloApp::shared().configure(TarloConfigure(*c.clientId, 2, "", std::nullopt));
        EXPECT_EQ(AuthManager::makeRedirectURI(), c.expected);
        // The library takes its own redirect URI back, however the parser normalised it.
        auto url = platform::URL::make(c.expected + "/back?request_id=R");
        ASSERT_TRUE(url) << c.expected;
        AuthManager manager;
        // A URL made of the redirect URI plus the wallet's path and query must be recognised as
        // the library's own.
        EXPECT_TRUE(manager.application(nullptr, *url)) << c.expected;
    }
}

TEST_F(AuthManagerUnitTest, DeepLink) {
    // Only the scheme and host of the base are kept. Its path and query are replaced by the given
    // path, and the parameters follow in the order given, with the redirect URI left unescaped.
    auto link = AuthManager::makeDeepLink(
        "tarlo-wallet://wallet.example/ignored?x=1", "/authentication",
        {{"request_id", "R-1"}, {"redirect_uri", "tarloc://com.example.host"}});
    ASSERT_TRUE(link);
    EXPECT_EQ(link->absoluteString(),
              "tarlo-wallet://wallet.example/authentication?request_id=R-1&redirect_uri=tarloc://"
              "com.example.host");
    // A base that does not parse as a URL gives no link.
    EXPECT_FALSE(AuthManager::makeDeepLink("not an address", "/x", {}));
}

TEST_F(AuthManagerUnitTest, MapError) {
    // Errors that are already library errors pass through unchanged.
    EXPECT_EQ(AuthManager::mapError(TarloError::illegalState), TarloError::illegalState);
    EXPECT_EQ(AuthManager::mapError(TarloError::badParameters), TarloError::badParameters);
    // A transport failure is the only API error that becomes networkError. HTTP, parse,
    // invalid-data and unknown errors all map to unknown.
    EXPECT_EQ(AuthManager::mapError(APIError::transportError({7, "refused"})),
              TarloError::networkError);
    EXPECT_EQ(AuthManager::mapError(APIError::httpError(500, nullptr, std::nullopt)),
              TarloError::unknown);
    for (auto error :
         {APIError::parseError({}), APIError::unknownError(), APIError::invalidData()}) {
        EXPECT_EQ(AuthManager::mapError(error), TarloError::unknown)
            << static_cast<int>(error.member());
    }
}

TEST_F(AuthManagerUnitTest, AccountWithoutTheSharedManagersTokenFailsAtOnce) {
    // The shared manager is logged out first, so no token can be borrowed from it.
    AuthManager::shared().logOut();
    AuthManager manager;
    Outcomes outcomes;
    manager.requestUserInfo(outcomes.handler());
    ASSERT_EQ(outcomes.calls.size(), 1u);
    // The completion runs synchronously with illegalState, and no request is sent.
    EXPECT_EQ(outcomes.calls[0].error(), TarloError::illegalState);
}

TEST_F(AuthManagerUnitTest, NoBaseAddressFailsAtOnceWithBadParameters) {
    // An empty base address and one that does not parse both count as having no base address.
    for (const char* base : {"", "not an address"}) {
        TarloApp::shared().configure(TarloConfigure("c", 2, base, std::nullopt));
        AuthManager manager;
        Outcomes login, signing;
        manager.logIn(login.handler());
        ASSERT_EQ(login.calls.size(), 1u);
        EXPECT_EQ(login.calls[0].error(), TarloError::badParameters);
        // The state has already moved to the preparing step before the failure, but the completion
        // is not kept after it has been called.
        EXPECT_EQ(core(manager).currentState(), AuthManagerState::prepareLogin);
        EXPECT_FALSE(core(manager).hasCompletion());

        manager.sign("query", signing.handler());
        ASSERT_EQ(signing.calls.size(), 1u);
        EXPECT_EQ(signing.calls[0].error(), TarloError::badParameters);
        EXPECT_EQ(core(manager).currentState(), AuthManagerState::prepareSign);
    }
}

// With no login or sign started, there is no request id to ask about. The state still changes, but
// the completion is never called.
TEST_F(AuthManagerUnitTest, ResultBeforeAnyRoundTripSendsNothing) {
    AuthManager manager;
    Outcomes outcomes;
    manager.requestAuthResult(outcomes.handler());
    EXPECT_TRUE(outcomes.calls.empty());
    EXPECT_EQ(core(manager).currentState(), AuthManagerState::requestSignResult);
}

TEST_F(AuthManagerUnitTest, SignWithItemsRefusesBeforeAnythingIsStored) {
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<HashData>> items;
        std::optional<std::string> key;
        bool hmac;
        TarloError expected;
        // The address defaults to a valid one, so only the last-but-one case tests the address
        // itself.
        std::string address = "0xabc";
    };
    // This is a valid authentication item. Every case includes it or an item that is rejected, so
    // the item that triggers each failure is the only one that differs.
    auto good = HashData::makeAuth("h", nullptr);
    for (const auto& c : std::vector<Case>{
             {"kind outside 1...3",
              {good, HashData::makeWithRawType(7, "x", nullptr)},
              "k",
              true,
              TarloError::badParameters},
             {"null item", {nullptr}, "k", true, TarloError::badParameters},
             {"older platform", {good}, "k", false, TarloError::badParameters},
             {"no signing key", {good}, std::nullopt, true, TarloError::illegalState},
             {"an empty signing key", {good}, "", true, TarloError::illegalState},
             {"an address that is not UTF-8",
              {good},
              "k",
              true,
              TarloError::badParameters,
              "0x\xc0\xaf"},
             {"an item that is not UTF-8",
              {good, HashData::makeTransaction("0x\xff")},
              "k",
              true,
              TarloError::badParameters},
         }) {
        SCOPED_TRACE(c.name);
        // An absent key and an empty key are both refused with illegalState, unlike the other
        // cases, which give badParameters.
        TarloApp::shared().setJwtSigningKey(c.key);
        // Reporting no HMAC support stands for an older platform, which refuses with
        // badParameters. TearDown clears this override.
        testing_hooks::overrideSupportsHMAC(c.hmac);
        AuthManager manager;
        Outcomes outcomes;
        manager.sign(c.address, c.items, outcomes.handler());
        ASSERT_EQ(outcomes.calls.size(), 1u);
        EXPECT_EQ(outcomes.calls[0].error(), c.expected);
        // All checks run before anything is stored, so a refused call leaves the state at none
        // with no completion held.
        EXPECT_EQ(core(manager).currentState(), AuthManagerState::none);
        EXPECT_FALSE(core(manager).hasCompletion());
    }
}

// The open-URL test takes the redirect URI coming back (any path and query of the wallet's own;
// scheme and host in any case) and nothing else, whatever the address merely contains.
TEST_F(AuthManagerUnitTest, OpenURLTest) {
    // "AbC.ios.app" yields the scheme tarloAbC, so the cases test case-insensitive matching
    // against a mixed-case scheme.
    TarloApp::shared().configure(TarloConfigure("AbC.ios.app", 2, "", std::nullopt));
    ASSERT_EQ(AuthManager::makeRedirectURI(), "tarloAbC://com.example.host");
    struct Case {
        std::string address;
        bool ours;
    };
    // Only an exact scheme and host are accepted. A port, user info, a longer or shorter host, or
    // the URI appearing only inside another URL's path or query is rejected.
    const std::vector<Case> cases = {
        {"tarloAbC://com.example.host", true},
        {"tarloabc://com.example.host", true},
        {"TARLOABC://COM.EXAMPLE.HOST/", true},
        {"tarloabc://com.example.host/back/path?request_id=R-1&x=%2F#done", true},
        {"tarloabc://com.example.host?tarloabc://elsewhere", true},
        {"https://evil.example/?next=tarloAbC://com.example.host", false},
        {"myapp://open?x=tarloabc://com.example.host", false},
        {"xtarloabc://com.example.host", false},
        {"tarloabcx://com.example.host", false},
        {"tarlo://com.example.host", false},
        {"tarloabc://com.example.hostile", false},
        {"tarloabc://com.example.host.evil.example/", false},
        {"tarloabc://evil.com.example.host/", false},
        {"tarloabc://com.example/host", false},
        {"tarloabc://user@com.example.host/", false},
        {"tarloabc://com.example.host:443/", false},
        {"file:///x/tarloabc://com.example.host", false},
        {"tarloabc://other.example/tarloabc://com.example.host", false},
    };
    AuthManager manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto url = platform::URL::make(c.address);
        ASSERT_TRUE(url);
        EXPECT_EQ(manager.application(nullptr, *url), c.ours);
        // All three application overloads must give the same answer whatever options or source
        // application are passed.
        EXPECT_EQ(manager.applicationObjc(nullptr, *url, {{"source", std::string("x")}}), c.ours);
        EXPECT_EQ(manager.application(nullptr, *url, "com.other", std::any(1)), c.ours);
    }
    // Nothing waits, so nothing was resumed.
    EXPECT_EQ(core(manager).currentState(), AuthManagerState::none);

    // Without a bundle identifier the wallet service's domain stands for the host.
    Bundle::setMain(Bundle::withInfoDictionary(std::nullopt, {}));
    const auto& base = TarloApp::shared().deeplinkBaseURL();
    const std::string domain = base.substr(base.find("://") + 3);
    EXPECT_TRUE(manager.application(nullptr, *platform::URL::make("TarloABC://" + domain + "/x")));
    // Once the bundle has no identifier, the old host no longer matches.
    EXPECT_FALSE(
        manager.application(nullptr, *platform::URL::make("tarloabc://com.example.host/")));
}

}  // namespace
}  // namespace tarlo
