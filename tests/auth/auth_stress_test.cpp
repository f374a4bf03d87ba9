// Many threads using the auth manager and the REST client at once against the wallet service
// emulator. Run under the tsan preset it shows the manager's fields are guarded; in every build
// it shows nothing crashes, every provider call completes exactly once, and every round trip
// reaches exactly one outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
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

/// Counts the calls of one operation's completion. userCanceled (from a became-active event)
/// may come any number of times; anything else is the outcome, which comes once.
class Calls {
public:
    CompletionHandler handler() {
        return [self = shared_()](Result<ResultDictionary> result) {
            std::lock_guard lock(self->mutex);
            if (!result.ok() && result.error() == TarloError::userCanceled) {
                ++self->canceled;
            } else {
                ++self->outcomes;
            }
            self->changed.notify_all();
        };
    }
    /// Waits (bounded) for the outcome.
    bool waitForOutcome() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 20s, [&] { return state_->outcomes > 0; });
    }
    int outcomes() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcomes;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int outcomes = 0;
        int canceled = 0;
    };
    std::shared_ptr<State> shared_() const { return state_; }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Completions of provider calls, each expected exactly once.
struct ProviderCounters {
    std::atomic<int> calls{0};
    std::atomic<int> completions{0};
    std::atomic<int> duplicates{0};
};

/// Waits until everything queued on the main queue so far has run (it is serial).
bool flushMainQueue() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    platform::MainQueue::async([done] { done->set_value(); });
    return future.wait_for(20s) == std::future_status::ready;
}

/// Waits until every answer the session received so far has been handled: its answers are
/// handled one after the other on one thread.
bool flushSession() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    TarloWalletAPIProvider::make()->requestUserInfo(
        "flush", [done](Result<TarloUser>) { done->set_value(); });
    return future.wait_for(20s) == std::future_status::ready;
}

TEST(AuthStress, ConcurrentRoundTripsEventsAndQueries) {
    emulator::WalletServiceEmulator service;
    ASSERT_TRUE(service.start({.autoDecision = emulator::Decision::approve}));
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.stress", {}));
    TarloApp::shared().configure(
        TarloConfigure("stress.client", 2, service.baseURL(), std::nullopt));
    TarloApp::shared().setJwtSigningKey("stress-key");

    // One manager per thread runs that thread's round trips one after the other (thread 0 uses
    // the shared manager), so each round trip's completion stays the stored one until its
    // outcome. Every manager hears every return, as an application's single delegate would
    // forward it: a waiting manager resumes (its request is approved already), the others
    // ignore it.
    constexpr int kThreads = 4;
    constexpr int kOperations = 30;
    std::vector<std::shared_ptr<AuthManager>> owned;
    std::vector<AuthManager*> managers{&AuthManager::shared()};
    for (int t = 1; t < kThreads; ++t) {
        owned.push_back(std::make_shared<AuthManager>());
        managers.push_back(owned.back().get());
    }
    auto wallet = std::make_shared<emulator::WalletAppEmulator>(service);
    wallet->setDecision(emulator::Decision::none);  // already decided by the service
    wallet->setReturnHandler([managers](std::optional<platform::URL> url) {
        platform::MainQueue::async([managers, url] {
            if (!url) {
                return;
            }
            for (auto* manager : managers) {
                manager->application(nullptr, *url);
            }
        });
    });
    platform::Application::setShared(wallet);

    auto providers = std::make_shared<ProviderCounters>();
    // Each operation's completion, by thread and operation (an empty slot: no completion).
    std::vector<std::vector<std::optional<Calls>>> roundTrips(kThreads), accounts(kThreads);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            AuthManager& manager = *managers[t];
            for (int i = 0; i < kOperations; ++i) {
                Calls trip;
                bool started = true;
                accounts[t].emplace_back();
                switch (random() % 10) {
                    case 0:
                        manager.logIn(trip.handler());
                        break;
                    case 1:
                        manager.sign("stress-query-" + std::to_string(i), trip.handler());
                        break;
                    case 2:
                        manager.sign(
                            "0xaddr",
                            {HashData::makeAuth("h" + std::to_string(i), Memo::make("m", "t"))},
                            trip.handler());
                        break;
                    case 3:
                        // With the shared manager's token; on this thread's manager, whose state
                        // it resets, so no other thread's waiting round trip is touched.
                        accounts[t].back() = Calls();
                        manager.requestUserInfo(accounts[t].back()->handler());
                        started = false;
                        break;
                    case 4:
                        platform::NotificationCenter::defaultCenter().post(
                            platform::applicationDidBecomeActiveNotification);
                        started = false;
                        break;
                    case 5:
                        AuthManager::shared().logOut();
                        started = false;
                        break;
                    case 6:
                        (void)manager.isLoginIn();
                        (void)manager.hasToken();
                        (void)AuthManager::shared().getCurrentUserAccessToken();
                        (void)AuthManager::shared().getCurrentUserAddress();
                        started = false;
                        break;
                    default: {
                        ++providers->calls;
                        auto seen = std::make_shared<std::atomic<bool>>(false);
                        TarloWalletAPIProvider::make()->requestPrepare(
                            "stress.client", App2AppAuthType::sign,
                            [providers, seen](Result<PrepareReponse> r) {
                                if (seen->exchange(true)) {
                                    ++providers->duplicates;
                                }
                                ++providers->completions;
                                EXPECT_TRUE(r.ok());
                            });
                        started = false;
                    }
                }
                if (started) {
                    roundTrips[t].push_back(trip);
                    EXPECT_TRUE(trip.waitForOutcome()) << "thread " << t << ", operation " << i;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Everything started has been answered once the session and the main queue are flushed.
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(flushSession());
    ASSERT_TRUE(flushMainQueue());
    ASSERT_TRUE(flushSession());

    std::size_t trips = 0;
    for (int t = 0; t < kThreads; ++t) {
        trips += roundTrips[t].size();
        for (std::size_t i = 0; i < roundTrips[t].size(); ++i) {
            EXPECT_EQ(roundTrips[t][i]->outcomes(), 1) << "thread " << t << ", round trip " << i;
        }
        for (std::size_t i = 0; i < accounts[t].size(); ++i) {
            if (accounts[t][i]) {
                EXPECT_EQ(accounts[t][i]->outcomes(), 1) << "thread " << t << ", account " << i;
            }
        }
    }
    EXPECT_GT(trips, 0u);
    EXPECT_EQ(providers->completions.load(), providers->calls.load());
    EXPECT_EQ(providers->duplicates.load(), 0);
    EXPECT_TRUE(service.violations().empty()) << service.violations().front();
    EXPECT_TRUE(wallet->violations().empty()) << wallet->violations().front();

    wallet->setReturnHandler(nullptr);
    platform::Application::setShared(nullptr);
    ASSERT_TRUE(flushMainQueue());  // nothing queued still reaches the managers below
    platform::Bundle::setMain(nullptr);
}

}  // namespace
}  // namespace tarlo
