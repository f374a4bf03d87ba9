// The auth manager without a wallet service: queries, preconditions, addresses, error mapping.
#include <gtest/gtest.h>

#include <thread>

#include "auth/auth_manager_core.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/notification_center.h"
#include "tarlo/platform/system_version.h"

namespace tarlo {
namespace {

using platform::Bundle;

/// Records every call of a result-form completion.
struct Outcomes {
    std::vector<Result<ResultDictionary>> calls;
    CompletionHandler handler() {
        return [this](Result<ResultDictionary> r) { calls.push_back(std::move(r)); };
    }
};

class AuthManagerUnitTest : public testing::Test {
protected:
    void SetUp() override {
        Bundle::setMain(Bundle::withInfoDictionary("com.example.host", {}));
        TarloApp::shared().configure(TarloConfigure("client.ios.app", 2, "", std::nullopt));
        TarloApp::shared().setJwtSigningKey("secret");
    }
    void TearDown() override {
        Bundle::setMain(nullptr);
        platform::SystemVersion::overrideSupportsHMACForTesting(std::nullopt);
    }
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
    EXPECT_EQ(core(manager).currentState(), AuthManagerState::none);
}

TEST_F(AuthManagerUnitTest, SharedManagerIsCreatedOnceAcrossThreads) {
    std::vector<AuthManager*> seen(16);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &AuthManager::sharedInstance(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto* manager : seen) {
        EXPECT_EQ(manager, &AuthManager::shared());
    }
}

TEST_F(AuthManagerUnitTest, RedirectURI) {
    struct Case {
        std::optional<std::string> clientId;
        std::optional<std::string> bundle;
        std::string expected;
    };
    const auto& base = TarloApp::shared().deeplinkBaseURL();
    std::string domain = base.substr(base.find("://") + 3);
    for (const auto& c : std::vector<Case>{
             {"abc", "com.example.host", "tarloabc://com.example.host"},
             {"client.ios.app", "com.example.host", "tarloclient://com.example.host"},
             {".leading", "com.example.host", "tarlo://com.example.host"},
             {"", "com.example.host", "tarlo://com.example.host"},
             {"client.x", std::nullopt, "tarloclient://" + domain},
         }) {
        Bundle::setMain(Bundle::withInfoDictionary(c.bundle, {}));
        TarloApp::shared().configure(TarloConfigure(*c.clientId, 2, "", std::nullopt));
        EXPECT_EQ(AuthManager::makeRedirectURI(), c.expected);
    }
}

TEST_F(AuthManagerUnitTest, DeepLink) {
    auto link = AuthManager::makeDeepLink(
        "tarlo-wallet://wallet.example/ignored?x=1", "/authentication",
        {{"request_id", "R-1"}, {"redirect_uri", "tarloc://com.example.host"}});
    ASSERT_TRUE(link);
    EXPECT_EQ(link->absoluteString(),
              "tarlo-wallet://wallet.example/authentication?request_id=R-1&redirect_uri=tarloc://"
              "com.example.host");
    EXPECT_FALSE(AuthManager::makeDeepLink("not an address", "/x", {}));
}

TEST_F(AuthManagerUnitTest, MapError) {
    using M = APIError::Member;
    EXPECT_EQ(AuthManager::mapError(TarloError::illegalState), TarloError::illegalState);
    EXPECT_EQ(AuthManager::mapError(TarloError::badParameters), TarloError::badParameters);
    EXPECT_EQ(AuthManager::mapError(APIError::transportError({7, "refused"})),
              TarloError::networkError);
    EXPECT_EQ(AuthManager::mapError(APIError::httpError(500, nullptr, std::nullopt)),
              TarloError::unknown);
    for (auto error :
         {APIError::parseError({}), APIError::unknownError(), APIError::invalidData()}) {
        EXPECT_EQ(AuthManager::mapError(error), TarloError::unknown)
            << static_cast<int>(error.member());
    }
    (void)M::httpError;
}

TEST_F(AuthManagerUnitTest, AccountWithoutTheSharedManagersTokenFailsAtOnce) {
    AuthManager::shared().logOut();
    AuthManager manager;
    Outcomes outcomes;
    manager.requestUserInfo(outcomes.handler());
    ASSERT_EQ(outcomes.calls.size(), 1u);
    EXPECT_EQ(outcomes.calls[0].error(), TarloError::illegalState);
}

TEST_F(AuthManagerUnitTest, NoBaseAddressFailsAtOnceWithBadParameters) {
    for (const char* base : {"", "not an address"}) {
        TarloApp::shared().configure(TarloConfigure("c", 2, base, std::nullopt));
        AuthManager manager;
        Outcomes login, signing;
        manager.logIn(login.handler());
        ASSERT_EQ(login.calls.size(), 1u);
        EXPECT_EQ(login.calls[0].error(), TarloError::badParameters);
        EXPECT_EQ(core(manager).currentState(), AuthManagerState::prepareLogin);
        EXPECT_FALSE(core(manager).hasCompletion());

        manager.sign("query", signing.handler());
        ASSERT_EQ(signing.calls.size(), 1u);
        EXPECT_EQ(signing.calls[0].error(), TarloError::badParameters);
        EXPECT_EQ(core(manager).currentState(), AuthManagerState::prepareSign);
    }
}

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
        std::string address = "0xabc";
    };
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
        TarloApp::shared().setJwtSigningKey(c.key);
        platform::SystemVersion::overrideSupportsHMACForTesting(c.hmac);
        AuthManager manager;
        Outcomes outcomes;
        manager.sign(c.address, c.items, outcomes.handler());
        ASSERT_EQ(outcomes.calls.size(), 1u);
        EXPECT_EQ(outcomes.calls[0].error(), c.expected);
        EXPECT_EQ(core(manager).currentState(), AuthManagerState::none);
        EXPECT_FALSE(core(manager).hasCompletion());
    }
}

TEST_F(AuthManagerUnitTest, OpenURLTest) {
    AuthManager manager;
    auto carrying = *platform::URL::make(
        "myapp://open?next=tarloclient%3A%2F%2F&x=tarloclient://com.example.host");
    auto other = *platform::URL::make("myapp://elsewhere");
    EXPECT_TRUE(manager.application(nullptr, carrying));
    EXPECT_TRUE(manager.applicationObjc(nullptr, carrying, {{"source", std::string("x")}}));
    EXPECT_TRUE(manager.application(nullptr, carrying, std::nullopt, std::any()));
    EXPECT_FALSE(manager.application(nullptr, other));
    EXPECT_FALSE(manager.applicationObjc(nullptr, other));
    EXPECT_FALSE(manager.application(nullptr, other, "com.other", std::any(1)));
    // Nothing waits, so nothing was resumed.
    EXPECT_EQ(core(manager).currentState(), AuthManagerState::none);

    TarloApp::shared().configure(
        TarloConfigure("", 2, "", std::nullopt));  // redirect "tarlo://..."
    EXPECT_TRUE(
        manager.application(nullptr, *platform::URL::make("x://a?r=tarlo://com.example.host")));
}

TEST_F(AuthManagerUnitTest, DestroyedManagerUnregistersItsObserver) {
    auto& center = platform::NotificationCenter::defaultCenter();
    const void* identity = nullptr;
    {
        AuthManager manager;
        identity = &core(manager);
        center.addObserver(identity, platform::applicationDidBecomeActiveNotification, [] {});
        EXPECT_EQ(
            center.observationCount(identity, platform::applicationDidBecomeActiveNotification),
            1u);
    }
    EXPECT_EQ(center.observationCount(identity, platform::applicationDidBecomeActiveNotification),
              0u);
}

}  // namespace
}  // namespace tarlo
