// In-process notifications: delivery, double registration, removal while a post runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tarlo/platform/notification_center.h"

namespace tarlo::platform {
namespace {

TEST(NotificationCenter, DeliversToEachRegistrationOnThePostingThread) {
    NotificationCenter center;
    int a = 0, b = 0;
    std::thread::id ranOn;
    center.addObserver(&a, "became-active", [&] {
        ++a;
        ranOn = std::this_thread::get_id();
    });
    center.addObserver(&a, "became-active", [&] { ++a; });
    center.addObserver(&b, "other", [&] { ++b; });
    EXPECT_EQ(center.observationCount(&a, "became-active"), 2u);

    center.post("became-active");
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    center.removeObserver(&a, "became-active");
    center.post("became-active");
    EXPECT_EQ(a, 2);
    EXPECT_EQ(center.observationCount(&a, "became-active"), 0u);
    center.post("other");
    EXPECT_EQ(b, 1);
}

TEST(NotificationCenter, CallbackMayRemoveItselfAndRegisterAgain) {
    NotificationCenter center;
    int calls = 0;
    center.addObserver(&calls, "n", [&] {
        ++calls;
        center.removeObserver(&calls, "n");
        center.addObserver(&calls, "n", [&] { ++calls; });
    });
    center.post("n");
    center.post("n");
    EXPECT_EQ(calls, 2);
}

TEST(NotificationCenter, RemovalWaitsForACallbackRunningOnAnotherThread) {
    NotificationCenter center;
    std::atomic<bool> inside{false}, finished{false};
    center.addObserver(&center, "n", [&] {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    });
    std::thread poster([&] { center.post("n"); });
    while (!inside) {
        std::this_thread::yield();
    }
    center.removeObserver(&center, "n");
    EXPECT_TRUE(finished);  // no callback of the observer runs after removal returned
    poster.join();
}

TEST(NotificationCenter, RemovalThatMustNotWaitReturnsWhileACallbackRuns) {
    NotificationCenter center;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    center.addObserver(&center, "n", [&] {
        if (++calls == 1) {
            entered.set_value();
            released.wait();  // host code that waits for something
        }
    });
    std::thread poster([&] { center.post("n"); });
    entered.get_future().wait();
    // Returns although the callback is still running on the other thread.
    center.removeObserver(&center, "n", NotificationCenter::RunningCallbacks::doNotWaitFor);
    EXPECT_EQ(center.observationCount(&center, "n"), 0u);
    release.set_value();
    poster.join();
    center.post("n");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarlo::platform
