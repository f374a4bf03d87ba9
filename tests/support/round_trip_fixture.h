// A fixture for round trips of an auth manager against the wallet service emulator over
// loopback, with the wallet application emulator sending the user back and a main queue that the
// test drains. Header-only: test programs link the emulators themselves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/manual_main_queue.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/notification_center.h"
#include "wallet_app_emulator.h"
#include "wallet_service_emulator.h"

namespace tarlo::test {

/// Every call of a result-form completion, with the thread it ran on.
class Completions {
public:
    struct Call {
        Result<ResultDictionary> result;
        std::thread::id thread;
    };

    CompletionHandler handler() {
        return [state = state_](Result<ResultDictionary> result) {
            std::lock_guard lock(state->mutex);
            state->calls.push_back({std::move(result), std::this_thread::get_id()});
            state->changed.notify_all();
        };
    }
    std::size_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls.size();
    }
    Call at(std::size_t i) const {
        std::lock_guard lock(state_->mutex);
        return state_->calls.at(i);
    }
    /// Waits (at most 20 s) for `n` calls in all.
    bool waitFor(std::size_t n) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(20),
                                        [&] { return state_->calls.size() >= n; });
    }
    /// The error of call `i`, if it failed.
    std::optional<Error> error(std::size_t i) const {
        const auto call = at(i);
        return call.result.ok() ? std::nullopt : std::optional<Error>(call.result.error());
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<Call> calls;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RoundTripTest : public testing::Test {
protected:
    /// How the wallet service emulator is started.
    virtual emulator::EmulatorOptions serviceOptions() { return {}; }

    void SetUp() override {
        ASSERT_TRUE(service_.start(serviceOptions()));
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.host", {}));
        TarloApp::shared().configure(
            TarloConfigure("client.round.trip", 2, service_.baseURL(), std::nullopt));
        wallet_ = std::make_shared<emulator::WalletAppEmulator>(service_);
        platform::Application::setShared(wallet_);
        wallet_->setReturnHandler([this](std::optional<platform::URL> url) {
            // As a host's delegate would: forward the event on the main queue.
            platform::MainQueue::async([this, url] {
                if (url) {
                    manager_->application(nullptr, *url);
                } else {
                    platform::NotificationCenter::defaultCenter().post(
                        platform::applicationDidBecomeActiveNotification);
                }
            });
        });
        manager_->setURLSession(session_);
    }

    void TearDown() override {
        queue_.drain();
        platform::Application::setShared(nullptr);
        platform::Bundle::setMain(nullptr);
        service_.stop();
    }

    /// Drains the main queue until `done` holds (at most `limit`).
    bool until(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            queue_.drain();
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    /// Runs one more exchange on the manager's session and drains the main queue: everything
    /// the session had to deliver before it has been delivered (its callback thread is serial).
    void flushSession() {
        auto url = platform::URL::make(service_.baseURL() + "/control/stats");
        ASSERT_TRUE(url);
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        session_->dataTask(platform::URLRequest(*url), [done](auto&&...) { done->set_value(); })
            ->resume();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        queue_.drain();
    }

    emulator::WalletServiceEmulator service_;
    std::shared_ptr<emulator::WalletAppEmulator> wallet_;
    ManualMainQueue queue_;
    std::shared_ptr<platform::URLSession> session_ = platform::URLSession::make();
    std::unique_ptr<AuthManager> manager_ = std::make_unique<AuthManager>();
};

}  // namespace tarlo::test
