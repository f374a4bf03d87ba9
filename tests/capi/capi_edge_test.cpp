// Edge cases of the C face that need the native side to set up or to look at: how failures of
// each REST step reach a C callback, texts outside ASCII in the callback's JSON, and what the
// sign item handles share.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capi/handles.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/platform/application.h"
#include "tarlo/tarlo.h"
#include "wallet_app_emulator.h"
#include "wallet_service_emulator.h"

namespace tarlo {
namespace {

using namespace std::chrono_literals;

/// What a flag callback received, call by call.
class FlagCalls {
public:
    struct Call {
        bool ok = false;
        std::optional<std::string> json;
        std::optional<std::pair<std::string, int>> error;
        std::string message{};
        int httpStatus = -1;
    };

    static void record(bool ok, const char* json, const TarloErrorInfo* error, void* context) {
        auto* self = static_cast<FlagCalls*>(context);
        Call call{ok, json ? std::optional<std::string>(json) : std::nullopt, std::nullopt};
        if (error != nullptr) {
            call.error = std::make_pair(std::string(error->domain), error->code);
            call.message = error->message != nullptr ? error->message : "(NULL)";
            call.httpStatus = error->httpStatus;
        }
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(std::move(call));
        self->changed_.notify_all();
    }

    /// The first call, waiting for it (bounded).
    std::optional<Call> first() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [&] { return !calls_.empty(); })) {
            return std::nullopt;
        }
        return calls_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

class CFaceFlowTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        TarloPlatform_setMainBundle("com.example.capi", "capi-client.app");
        ASSERT_TRUE(TarloApp_configureWith(TarloApp_sharedInstance(), service_.baseURL().c_str()));
        wallet_ = std::make_shared<emulator::WalletAppEmulator>(service_);
        wallet_->setReturnHandler([this](std::optional<platform::URL> url) {
            if (url) {
                AuthManager_application_open_sourceApplication_annotation(
                    manager_, nullptr, url->absoluteString().c_str(), nullptr, nullptr);
            }
        });
        platform::Application::setShared(wallet_);
    }

    void TearDown() override {
        platform::Application::setShared(nullptr);
        TarloPlatform_setMainBundleInfoPlist(nullptr);
        service_.stop();
        // Released last: a manager's callback context (calls_) outlives every answer.
        AuthManager_release(manager_);
    }

    /// A login through the C face; the first outcome.
    std::optional<FlagCalls::Call> logIn() {
        AuthManager_logIn(manager_, &FlagCalls::record, &calls_);
        return calls_.first();
    }

    emulator::WalletServiceEmulator service_;
    std::shared_ptr<emulator::WalletAppEmulator> wallet_;
    FlagCalls calls_;
    AuthManagerRef manager_ = AuthManager_init();
};

struct FaultCase {
    const char* name;
    emulator::Endpoint endpoint;
    emulator::Fault fault;
    const char* domain;
    int code;
};

TEST_F(CFaceFlowTest, EachFailureOfALoginReachesTheCallbackWithItsDomainAndCode) {
    // The code exchange hands the REST error through (member positions); every other step
    // reports a TarloError.
    const std::vector<FaultCase> cases = {
        {"token: HTTP 400", emulator::Endpoint::token, {.status = 400}, TARLO_API_ERROR_DOMAIN, 1},
        {"token: not JSON",
         emulator::Endpoint::token,
         {.body = "not json"},
         TARLO_API_ERROR_DOMAIN,
         2},
        {"token: connection cut",
         emulator::Endpoint::token,
         {.closeMidBody = true},
         TARLO_API_ERROR_DOMAIN,
         0},
        {"prepare: HTTP 500", emulator::Endpoint::prepare, {.status = 500}, TARLO_ERROR_DOMAIN, 1},
        {"result: HTTP 404", emulator::Endpoint::result, {.status = 404}, TARLO_ERROR_DOMAIN, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.clearFaults();
        service_.setFault(c.endpoint, c.fault);
        FlagCalls calls;
        AuthManager_logIn(manager_, &FlagCalls::record, &calls);
        auto call = calls.first();
        ASSERT_TRUE(call);
        EXPECT_FALSE(call->ok);
        EXPECT_FALSE(call->json);
        EXPECT_EQ(call->error, std::make_pair(std::string(c.domain), c.code));
    }
    // The same login without faults: the token.
    service_.clearFaults();
    auto call = logIn();
    ASSERT_TRUE(call);
    ASSERT_TRUE(call->ok);
    auto token = nlohmann::json::parse(*call->json);
    EXPECT_TRUE(token.contains("access_token"));
    EXPECT_FALSE(call->error);
}

TEST_F(CFaceFlowTest, EachFailureCarriesItsCauseInTheMessage) {
    struct Case {
        const char* name;
        emulator::Endpoint endpoint;
        emulator::Fault fault;
        int httpStatus;
        const char* message;  // the start of the message
    };
    const std::vector<Case> cases = {
        {"prepare: HTTP 500",
         emulator::Endpoint::prepare,
         {.status = 500, .body = R"({"error":"boom","code":"abc123"})"},
         500,
         R"(TarloError.unknown (1): httpError: HTTP status 500; body: {"error":"boom","code":"<redacted>"})"},
        {"prepare: connection cut",
         emulator::Endpoint::prepare,
         {.closeMidBody = true},
         0,
         "TarloError.networkError (6): transportError: "},
        {"result: cancelled",
         emulator::Endpoint::result,
         {.status = 404, .body = R"({"error":"canceled"})"},
         404,
         R"(TarloError.userCanceled (4): httpError: HTTP status 404; body: {"error":"canceled"})"},
        {"token: not JSON",
         emulator::Endpoint::token,
         {.body = "not json"},
         0,
         "APIError.parseError (2): parseError: the body is not the expected record; body: not "
         "json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_.clearFaults();
        service_.setFault(c.endpoint, c.fault);
        FlagCalls calls;
        AuthManager_logIn(manager_, &FlagCalls::record, &calls);
        auto call = calls.first();
        ASSERT_TRUE(call);
        EXPECT_FALSE(call->ok);
        EXPECT_EQ(call->httpStatus, c.httpStatus);
        EXPECT_EQ(call->message.rfind(c.message, 0), 0U) << call->message;
    }
    // A failure found before anything is sent has its message too.
    FlagCalls calls;
    AuthManager_signWithQuery_completion(manager_, nullptr, &FlagCalls::record, &calls);
    auto call = calls.first();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->message, "TarloError.badParameters (5)");
    EXPECT_EQ(call->httpStatus, 0);
}

TEST_F(CFaceFlowTest, TextsOutsideAsciiArriveAsUtf8Json) {
    service_.setUserInfo("capi-client.app",
                         {"用户-1", "0x00000000000000000000000000000000000000ff", "sub/ü"});
    // The account is read with the shared manager's token: log in there.
    AuthManager_release(manager_);
    manager_ = AuthManager_sharedInstance();
    ASSERT_TRUE(logIn());
    FlagCalls user;
    AuthManager_requestUserInfo(manager_, &FlagCalls::record, &user);
    auto call = user.first();
    ASSERT_TRUE(call && call->ok && call->json);
    EXPECT_NE(call->json->find("用户-1"), std::string::npos) << *call->json;
    EXPECT_EQ(nlohmann::json::parse(*call->json),
              (nlohmann::json{{"userid", "用户-1"},
                              {"address", "0x00000000000000000000000000000000000000ff"},
                              {"sub", "sub/ü"}}));
    char* userId = AuthManager_getCurrentUserUserId(manager_);
    EXPECT_STREQ(userId, "用户-1");
    tarlo_free(userId);
}

// Client ids as services hand them out, through the C face: the wallet's return comes back
// through the scene entry point, among contexts the host could not make sense of. A text that is
// not an address cannot be an open-URL context at all, so the C entry point leaves it out of the
// set; the wallet's return then is the last context and resumes the round trip even when such a
// text follows it. Resuming only asks the service for the outcome, so nothing a stray text
// carries is taken on trust.
TEST_F(CFaceFlowTest, LongAndMixedCaseClientIdsComeBackThroughTheSceneEntryPoint) {
    struct Row {
        const char* bundle;
        const char* clientId;
        // The contexts around the wallet's return address (nullptr marks where it goes).
        std::vector<const char*> contexts;
    };
    const std::vector<Row> rows = {
        {"com.example.capi", "123e4567-e89b-12d3-a456-426614174000", {nullptr}},
        {"Com.Example.CAPI", "AbC.def", {"https://example.com/other", nullptr, "not an address"}},
        {"com.example.capi", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijk", {"", nullptr, "%%"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clientId);
        TarloPlatform_setMainBundle(row.bundle, row.clientId);
        ASSERT_TRUE(TarloApp_configureWith(TarloApp_sharedInstance(), service_.baseURL().c_str()));
        wallet_->setReturnHandler([this, &row](std::optional<platform::URL> url) {
            ASSERT_TRUE(url);
            const std::string back = url->absoluteString();
            std::vector<const char*> contexts;
            for (const char* context : row.contexts) {
                contexts.push_back(context != nullptr ? context : back.c_str());
            }
            contexts.insert(contexts.begin(), nullptr);  // a NULL text is dropped too
            AuthManager_secen_openURLContexts(manager_, nullptr, contexts.data(), contexts.size());
        });
        FlagCalls calls;
        AuthManager_logIn(manager_, &FlagCalls::record, &calls);
        auto call = calls.first();
        ASSERT_TRUE(call);
        EXPECT_TRUE(call->ok) << (call->error ? call->error->first : "");
        auto redirect = wallet_->deepLinks().back().item("redirect_uri");
        EXPECT_EQ(redirect,
                  "tarlo" +
                      std::string(row.clientId).substr(0, std::string(row.clientId).find('.')) +
                      "://" + row.bundle);
    }
    EXPECT_TRUE(wallet_->violations().empty()) << wallet_->violations().front();
    wallet_->setReturnHandler(nullptr);
}

TEST_F(CFaceFlowTest, AClientIdThatCannotFormASchemeIsRefusedAtOnce) {
    TarloPlatform_setMainBundle("com.example.capi", "capi_client.app");
    ASSERT_TRUE(TarloApp_configureWith(TarloApp_sharedInstance(), service_.baseURL().c_str()));
    FlagCalls calls;
    AuthManager_logIn(manager_, &FlagCalls::record, &calls);
    auto call = calls.first();
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->ok);
    EXPECT_EQ(call->error, std::make_pair(std::string(TARLO_ERROR_DOMAIN), 5));
    EXPECT_TRUE(wallet_->deepLinks().empty());
    for (const auto& request : service_.recordedRequests()) {
        EXPECT_NE(request.path, "/api/v2/a2a/prepare");
    }
}

TEST_F(CFaceFlowTest, ATextWithANulCharacterFailsTheRecordOnBothFaces) {
    // A C getter would cut the address at the NUL while the JSON callback showed it whole; an
    // access token with a NUL failed later as a misleading network error.
    service_.setUserInfo("capi-client.app", {"user-1", std::string("0xab\0cd", 7), "sub-1"});
    AuthManager_release(manager_);
    manager_ = AuthManager_sharedInstance();
    AuthManager_logOut(manager_);
    ASSERT_TRUE(logIn());
    FlagCalls user;
    AuthManager_requestUserInfo(manager_, &FlagCalls::record, &user);
    auto call = user.first();
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->ok);
    EXPECT_EQ(call->error, std::make_pair(std::string(TARLO_ERROR_DOMAIN), 1));
    EXPECT_EQ(AuthManager_getCurrentUserAddress(manager_), nullptr);
    EXPECT_FALSE(AuthManager::shared().getCurrentUserAddress());

    service_.setFault(emulator::Endpoint::token,
                      {.body = R"({"access_token":"a\u0000b","expires_in":1,"token_type":"Bearer",)"
                               R"("refresh_token":"r"})"});
    AuthManager_logOut(manager_);
    FlagCalls login;
    AuthManager_logIn(manager_, &FlagCalls::record, &login);
    call = login.first();
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->ok);
    // The code exchange's own error: the answer did not parse.
    EXPECT_EQ(call->error, std::make_pair(std::string(TARLO_API_ERROR_DOMAIN), 2));
}

TEST(CFaceHandles, ItemsShareTheObjectsOfTheHandlesTheyWereMadeWith) {
    MemoRef memo = Memo_initWithText_theme("text", "theme");
    MessageDataRef field = MessageData_initWithType_value_name("string", "v", "n");
    HashDataRef item = HashData_initWithMessage_memo(&field, 1, memo);
    ASSERT_TRUE(memo && field && item);

    EXPECT_EQ(item->object->memo(), memo->object);
    EXPECT_EQ(item->object->messages()->front(), field->object);
    MemoRef again = HashData_memo(item);
    EXPECT_EQ(again->object, memo->object);

    // Releasing the caller's handles leaves the item's objects alive.
    const std::weak_ptr<Memo> watched = memo->object;
    Memo_release(memo);
    Memo_release(again);
    MessageData_release(field);
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(item->object->memo()->text(), "text");
    HashData_release(item);
    EXPECT_TRUE(watched.expired());
}

/// Calls `operation` with a recording callback and returns its only call, made before the
/// function returned.
template <class Operation>
std::optional<std::pair<std::string, int>> immediateError(Operation&& operation) {
    FlagCalls calls;
    operation(&FlagCalls::record, static_cast<void*>(&calls));
    auto call = calls.first();
    if (!call || call->ok) {
        return std::nullopt;
    }
    return call->error;
}

TEST(CFaceHandles, StaleAndForeignHandlesAreRefusedWithoutBeingRead) {
    // The live handles first: a handle made after one is released may get its address, and would
    // then rightly be accepted. Under AddressSanitizer, any read through a released handle would
    // be reported, so this also proves that the check never touches a handle it refuses.
    MemoRef liveMemo = Memo_initWithText_theme("text", "theme");
    HashDataRef liveItem = HashData_initWithAuth_memo("auth", nullptr);
    AuthManagerRef sharedManager = AuthManager_sharedInstance();
    TarloAppRef sharedApp = TarloApp_sharedInstance();
    ASSERT_TRUE(liveMemo && liveItem && sharedManager && sharedApp);

    AuthManagerRef releasedManager = AuthManager_init();
    AuthManager_release(releasedManager);
    TarloAppRef releasedApp = TarloApp_init();
    TarloApp_release(releasedApp);
    MemoRef releasedMemo = Memo_initWithText_theme("t", "m");
    Memo_release(releasedMemo);
    MessageDataRef releasedField = MessageData_initWithType_value_name("string", "v", "n");
    MessageData_release(releasedField);
    HashDataRef releasedItem = HashData_initWithAuth_memo("a", nullptr);
    HashData_release(releasedItem);
    TokenStoreRef releasedStore = TokenStore_initInMemory();
    TokenStore_release(releasedStore);

    int notAHandle = 0;

    struct ManagerCase {
        const char* name;
        AuthManagerRef manager;
    };
    const ManagerCase managers[] = {
        {"released manager", releasedManager},
        {"pointer to an int", reinterpret_cast<AuthManagerRef>(&notAHandle)},
        {"memo handle", reinterpret_cast<AuthManagerRef>(liveMemo)},
        {"configuration handle", reinterpret_cast<AuthManagerRef>(sharedApp)},
    };
    const std::pair<std::string, int> badParameters{TARLO_ERROR_DOMAIN, 5};
    for (const auto& c : managers) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(immediateError([&](TarloFlagCallback callback, void* context) {
                      AuthManager_logIn(c.manager, callback, context);
                  }),
                  badParameters);
        EXPECT_EQ(immediateError([&](TarloFlagCallback callback, void* context) {
                      AuthManager_signWithQuery_completion(c.manager, "q", callback, context);
                  }),
                  badParameters);
        EXPECT_FALSE(AuthManager_isLoginIn(c.manager));
        EXPECT_EQ(AuthManager_getCurrentUserAddress(c.manager), nullptr);
        EXPECT_FALSE(
            AuthManager_applicationObjc_openURL_options(c.manager, nullptr, "x://y", nullptr));
        AuthManager_logOut(c.manager);
        AuthManager_release(c.manager);  // ignored, also when released before
    }

    const TarloAppRef apps[] = {releasedApp, reinterpret_cast<TarloAppRef>(&notAHandle),
                                reinterpret_cast<TarloAppRef>(sharedManager)};
    for (TarloAppRef app : apps) {
        EXPECT_FALSE(TarloApp_setEnableDebug(app, true));
        EXPECT_EQ(TarloApp_clientId(app), nullptr);
        TarloApp_release(app);
    }
    EXPECT_FALSE(TarloApp_getEnableDebug(sharedApp));

    // Sign items: a released handle, or one of another kind, is no item.
    EXPECT_EQ(Memo_text(releasedMemo), nullptr);
    EXPECT_EQ(Memo_text(reinterpret_cast<MemoRef>(liveItem)), nullptr);
    EXPECT_EQ(MessageData_value(releasedField), nullptr);
    EXPECT_EQ(HashData_type(releasedItem), 0);
    EXPECT_EQ(HashData_type(reinterpret_cast<HashDataRef>(liveMemo)), 0);
    EXPECT_FALSE(HashData_setHashData(releasedItem, "x"));
    EXPECT_EQ(HashData_initWithMessage_memo(&releasedField, 1, nullptr), nullptr);
    Memo_release(releasedMemo);
    HashData_release(releasedItem);
    HashData_release(reinterpret_cast<HashDataRef>(liveMemo));  // not a HashData: ignored

    // A stale item in a signing is refused as an unusable item.
    const HashDataRef items[] = {liveItem, releasedItem};
    EXPECT_EQ(immediateError([&](TarloFlagCallback callback, void* context) {
                  AuthManager_signWithAddress_hashDatas_completion(sharedManager, "0xabc", items, 2,
                                                                   callback, context);
              }),
              badParameters);

    EXPECT_EQ(TokenStore_description(releasedStore), nullptr);
    EXPECT_FALSE(TokenStore_removeSessionWithClientId_bundleId(releasedStore, "client", nullptr,
                                                               nullptr, nullptr));
    TokenStore_release(releasedStore);

    TarloPlatform_runMainQueueTask(reinterpret_cast<TarloMainQueueTaskRef>(&notAHandle));
    TarloPlatform_discardMainQueueTask(reinterpret_cast<TarloMainQueueTaskRef>(liveMemo));

    // Last, as it makes new handles: a stale memo is no memo, the item is made without one.
    HashDataRef withoutMemo = HashData_initWithAuth_memo("a", releasedMemo);
    ASSERT_NE(withoutMemo, nullptr);
    EXPECT_EQ(HashData_memo(withoutMemo), nullptr);
    HashData_release(withoutMemo);
    char* text = Memo_text(liveMemo);  // the live handles still work
    EXPECT_STREQ(text, "text");
    tarlo_free(text);
    Memo_release(liveMemo);
    HashData_release(liveItem);
}

}  // namespace
}  // namespace tarlo
