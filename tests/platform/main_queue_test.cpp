// The main queue: the library's own serial thread, and a host executor.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/manual_main_queue.h"

namespace tarlo::platform {
namespace {

TEST(MainQueue, OwnThreadRunsTasksInOrderOffTheCaller) {
    std::vector<int> order;
    std::promise<std::thread::id> ranOn;
    for (int i = 0; i < 5; ++i) {
        MainQueue::async([&, i] { order.push_back(i); });
    }
    MainQueue::async([&] { ranOn.set_value(std::this_thread::get_id()); });
    auto future = ranOn.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainQueue, HostExecutorReceivesTheTasks) {
    test::ManualMainQueue queue;
    int ran = 0;
    MainQueue::async([&] { ++ran; });
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(queue.drain(), 1u);
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tarlo::platform
