// A desktop without the wallet and without a browser: the real xdg-utils in a desktop of the
// test's own, where nothing handles the wallet's scheme and no browser can show its install
// page. The login ends with needInstallWallet, once, through the C++ face, a one-shot future
// and the C face, instead of waiting for a user who never left.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_sandbox.h"
#include "support/manual_main_queue.h"
#include "support/round_trip_fixture.h"
#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/notification_center.h"
#include "tarlo/tarlo.h"
#include "wallet_service_emulator.h"

namespace tarlo {
namespace {

using namespace std::chrono_literals;

/// What a C callback received: each call's error code (0 for a success).
struct CCalls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> codes;
    std::vector<std::string> domains;

    static void record(bool ok, const char*, const TarloErrorInfo* error, void* context) {
        auto* calls = static_cast<CCalls*>(context);
        std::lock_guard lock(calls->mutex);
        calls->codes.push_back(ok ? 0 : error->code);
        calls->domains.push_back(ok ? "" : error->domain);
        calls->changed.notify_all();
    }
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return codes.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return codes.size();
    }
};

class WalletUnavailableTest : public testing::Test {
protected:
    void SetUp() override {
        // Nothing of the machine's own desktop: no handler registered anywhere, and a browser
        // setting that names no program, so that xdg-open tries no browser it may find.
        desktop_.setVariable("XDG_DATA_DIRS", desktop_.path("data"));
        desktop_.setVariable("XDG_CONFIG_DIRS", desktop_.path("config"));
        desktop_.setVariable("BROWSER", "tarlo-test-no-browser");
        ASSERT_TRUE(service_.start());
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.nowallet", {}));
        TarloApp::shared().configure(
            TarloConfigure("client.no.wallet", 2, service_.baseURL(), std::nullopt));
        platform::Application::setShared(nullptr);  // the platform's own: xdg-mime and xdg-open
    }

    void TearDown() override {
        queue_.drain();
        platform::Bundle::setMain(nullptr);
        service_.stop();
    }

    /// Drains the main queue until `done` holds (at most 20 s).
    bool until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            queue_.drain();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    /// One more exchange on the session's serial callback thread, and the main queue drained:
    /// everything delivered before has been delivered.
    void flushSession() {
        std::promise<void> done;
        TarloWalletAPIProvider::make()->requestPrepare(
            "flush.app", App2AppAuthType::auth, nullptr,
            [&](const Result<PrepareReponse>&) { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
        queue_.drain();
    }

    /// A became-active event and a return through the redirect URI: neither finds anything.
    void comeBack(AuthManager& manager) {
        platform::NotificationCenter::defaultCenter().post(
            platform::applicationDidBecomeActiveNotification);
        auto url = platform::URL::make(AuthManager::makeRedirectURI() + "?request_id=x");
        ASSERT_TRUE(url);
        manager.application(nullptr, *url);
        flushSession();
    }

    test::DesktopSandbox desktop_;
    emulator::WalletServiceEmulator service_;
    test::ManualMainQueue queue_;
};

TEST_F(WalletUnavailableTest, TheLoginEndsWithNeedInstallWalletOnceOnEveryFace) {
    {
        SCOPED_TRACE("C++ face");
        AuthManager manager;
        test::Completions calls;
        manager.logIn(calls.handler());
        ASSERT_TRUE(until([&] { return calls.count() == 1; }));
        EXPECT_EQ(calls.error(0), TarloError::needInstallWallet);
        EXPECT_EQ(manager.state(), AuthManagerState::none);
        comeBack(manager);
        EXPECT_EQ(calls.count(), 1U);
    }
    {
        SCOPED_TRACE("one-shot future");
        AuthManager manager;
        auto outcome = manager.signOnce("query");
        ASSERT_TRUE(until([&] { return outcome.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(outcome.get().error(), TarloError::needInstallWallet);
    }
    {
        SCOPED_TRACE("C face");
        AuthManagerRef manager = AuthManager_init();
        CCalls calls;
        AuthManager_logIn(manager, CCalls::record, &calls);
        ASSERT_TRUE(until([&] { return calls.count() == 1; }));
        EXPECT_EQ(calls.domains[0], TARLO_ERROR_DOMAIN);
        EXPECT_EQ(calls.codes[0], 2);  // needInstallWallet
        EXPECT_EQ(tarlo_auth_manager_state(manager), TARLO_AUTH_MANAGER_STATE_NONE);
        TarloPlatform_postApplicationDidBecomeActiveNotification();
        flushSession();
        EXPECT_EQ(calls.count(), 1U);
        AuthManager_release(manager);
    }
}

}  // namespace
}  // namespace tarlo
