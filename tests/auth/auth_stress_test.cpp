// Many threads using the auth manager and the REST client at once against the wallet service
// emulator. Run under the tsan preset it shows the manager's fields are guarded; in every build
// it shows nothing crashes and every provider call completes exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/platform/notification_center.h"
#include "wallet_app_emulator.h"
#include "wallet_service_emulator.h"

namespace tarlo {
namespace {

using namespace std::chrono_literals;

struct Counters {
    std::atomic<int> providerCalls{0};
    std::atomic<int> providerCompletions{0};
    std::atomic<int> providerDuplicates{0};
    std::atomic<int> managerCompletions{0};
};

TEST(AuthStress, ConcurrentRoundTripsEventsAndQueries) {
    emulator::WalletServiceEmulator service;
    ASSERT_TRUE(service.start({.autoDecision = emulator::Decision::approve}));
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.stress", {}));
    TarloApp::shared().configure(
        TarloConfigure("stress.client", 2, service.baseURL(), std::nullopt));
    TarloApp::shared().setJwtSigningKey("stress-key");
    auto wallet = std::make_shared<emulator::WalletAppEmulator>(service);
    wallet->setDecision(emulator::Decision::none);  // already decided by the service
    wallet->setReturnHandler([](std::optional<platform::URL> url) {
        platform::MainQueue::async([url] {
            if (url) {
                AuthManager::shared().application(nullptr, *url);
            } else {
                platform::NotificationCenter::defaultCenter().post(
                    platform::applicationDidBecomeActiveNotification);
            }
        });
    });
    platform::Application::setShared(wallet);

    auto counters = std::make_shared<Counters>();
    auto managerHandler = [counters](Result<ResultDictionary>) { ++counters->managerCompletions; };
    auto redirect = *platform::URL::make(AuthManager::makeRedirectURI() + "?from=stress");
    constexpr int kThreads = 4;
    constexpr int kOperations = 40;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            AuthManager own;
            for (int i = 0; i < kOperations; ++i) {
                auto& manager = random() % 3 == 0 ? own : AuthManager::shared();
                switch (random() % 10) {
                    case 0:
                        manager.logIn(managerHandler);
                        break;
                    case 1:
                        manager.sign("stress-query-" + std::to_string(i), managerHandler);
                        break;
                    case 2:
                        manager.sign(
                            "0xaddr",
                            {HashData::makeAuth("h" + std::to_string(i), Memo::make("m", "t"))},
                            managerHandler);
                        break;
                    case 3:
                        manager.requestAuthResult(managerHandler);
                        break;
                    case 4:
                        manager.requestUserInfo(managerHandler);
                        break;
                    case 5:
                        manager.application(nullptr, redirect);
                        break;
                    case 6:
                        platform::NotificationCenter::defaultCenter().post(
                            platform::applicationDidBecomeActiveNotification);
                        break;
                    case 7:
                        manager.logOut();
                        break;
                    case 8:
                        (void)manager.isLoginIn();
                        (void)manager.hasToken();
                        (void)manager.getCurrentUserAccessToken();
                        (void)manager.getCurrentUserAddress();
                        break;
                    default: {
                        ++counters->providerCalls;
                        auto seen = std::make_shared<std::atomic<bool>>(false);
                        TarloWalletAPIProvider::make()->requestPrepare(
                            "stress.client", App2AppAuthType::sign,
                            [counters, seen](Result<PrepareReponse> r) {
                                if (seen->exchange(true)) {
                                    ++counters->providerDuplicates;
                                }
                                ++counters->providerCompletions;
                                EXPECT_TRUE(r.ok());
                            });
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (counters->providerCompletions < counters->providerCalls &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(counters->providerCompletions.load(), counters->providerCalls.load());
    EXPECT_EQ(counters->providerDuplicates.load(), 0);
    EXPECT_TRUE(service.violations().empty());

    // Let the last round trips settle before the emulators go away.
    wallet->setReturnHandler(nullptr);
    std::this_thread::sleep_for(300ms);
    platform::Application::setShared(nullptr);
    platform::Bundle::setMain(nullptr);
}

}  // namespace
}  // namespace tarlo
