// The process-wide instances: every accessor gives one instance, also when many threads make the
// first call at the same moment. Each test runs in a process of its own (see the build), so the
// calls below really are the first ones.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tarlo/tarlo.hpp"  // also proves that the umbrella header compiles on its own

namespace tarlo {
namespace {

struct Accessor {
    std::string name;
    std::function<const void*()> instance;
};

TEST(SharedInstances, EachAccessorGivesOneInstanceToThreadsThatRaceForTheFirstCall) {
    const std::vector<Accessor> accessors = {
        {"AuthManager::sharedInstance", [] { return &AuthManager::sharedInstance(); }},
        {"TarloApp::sharedInstance", [] { return &TarloApp::sharedInstance(); }},
        {"JSON::encoder", [] { return &JSON::encoder(); }},
        {"URLSession::shared", [] { return platform::URLSession::shared().get(); }},
        {"NotificationCenter::defaultCenter",
         [] { return &platform::NotificationCenter::defaultCenter(); }},
    };
    constexpr std::size_t kThreads = 8;
    std::vector<std::vector<const void*>> seen(accessors.size(),
                                               std::vector<const void*>(kThreads));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::size_t a = 0; a < accessors.size(); ++a) {
                // Half the threads take the accessors in the other order, so that first calls of
                // different accessors also overlap.
                std::size_t index = t % 2 == 0 ? a : accessors.size() - 1 - a;
                seen[index][t] = accessors[index].instance();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t a = 0; a < accessors.size(); ++a) {
        SCOPED_TRACE(accessors[a].name);
        ASSERT_NE(seen[a][0], nullptr);
        for (const void* instance : seen[a]) {
            EXPECT_EQ(instance, seen[a][0]);
        }
        EXPECT_EQ(accessors[a].instance(), seen[a][0]);
    }
}

}  // namespace
}  // namespace tarlo
