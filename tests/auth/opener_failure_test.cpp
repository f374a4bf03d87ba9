// A round trip whose wallet cannot be opened because the opener cannot be started: it ends at
// once with an error instead of waiting for a user who never left. The platform's own opener
// runs with stand-ins for xdg-mime and xdg-open, against the wallet service emulator.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "auth/auth_manager_core.h"
#include "support/manual_main_queue.h"
#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "wallet_service_emulator.h"

namespace tarlo {
namespace {

using namespace std::chrono_literals;

/// Every result a completion was called with.
class Calls {
public:
    CompletionHandler handler() {
        return [this](Result<ResultDictionary> result) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
        };
    }
    std::vector<Result<ResultDictionary>> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Result<ResultDictionary>> results_;
};

class OpenerFailureTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.host", {}));
        TarloApp::shared().configure(
            TarloConfigure("client.ios.app", 2, service_.baseURL(), std::nullopt));
        platform::Application::setShared(nullptr);  // the platform's own opener
        char pattern[] = "/tmp/tarlo-opener-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        opened_ = folder_ / "opened.txt";
        write("xdg-mime", "#!/bin/sh\necho tarlo-wallet.desktop\n");
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        ::setenv("PATH", folder_.c_str(), 1);
    }

    void TearDown() override {
        queue_.drain();
        ::setenv("PATH", oldPath_.c_str(), 1);
        std::filesystem::remove_all(folder_);
        platform::Bundle::setMain(nullptr);
        service_.stop();
    }

    void write(const std::string& name, const std::string& script) {
        std::ofstream(folder_ / name) << script;
        ::chmod((folder_ / name).c_str(), 0700);
    }

    /// An xdg-open that notes the address it was given.
    void installOpener() {
        write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    }

    /// Waits (bounded) until the main queue holds `count` tasks, without running them.
    bool queued(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (queue_.pending() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        return queue_.pending() >= count;
    }

    /// Lets every answer under way arrive: one more exchange on the session's serial callback
    /// thread, its completion run after every earlier one.
    void flushSession() {
        std::promise<void> done;
        TarloWalletAPIProvider::make()->requestPrepare(
            "flush.app", App2AppAuthType::auth, nullptr,
            [&](const Result<PrepareReponse>&) { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        queue_.drain();
    }

    detail::AuthManagerCore& core() { return AuthManagerInspector::core(manager_); }

    emulator::WalletServiceEmulator service_;
    test::ManualMainQueue queue_;
    AuthManager manager_;
    std::filesystem::path folder_;
    std::filesystem::path opened_;
    std::string oldPath_;
};

TEST_F(OpenerFailureTest, TheRoundTripEndsWithAnErrorOnce) {
    struct Case {
        const char* name;
        bool opener;
        std::string query;  // a signing when not empty
    };
    // A deep link longer than one argument may be (128 KiB), and no opener at all.
    const std::vector<Case> cases = {
        {"deep link too long for the opener", true, std::string(140 * 1024, 'q')},
        {"no opener", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder_ / "xdg-open");
        if (c.opener) {
            installOpener();
        }
        Calls calls;
        if (c.query.empty()) {
            manager_.logIn(calls.handler());
        } else {
            manager_.sign(c.query, calls.handler());
        }
        ASSERT_TRUE(queued(1));
        EXPECT_TRUE(calls.results().empty());
        queue_.drain();
        ASSERT_EQ(calls.results().size(), 1U);
        EXPECT_EQ(calls.results()[0].error(), TarloError::unknown);
        EXPECT_EQ(core().currentState(), AuthManagerState::none);
        EXPECT_FALSE(core().hasCompletion());
        EXPECT_FALSE(std::filesystem::exists(opened_));
        flushSession();
        EXPECT_EQ(calls.results().size(), 1U);
    }
}

TEST_F(OpenerFailureTest, OnlyTheRoundTripThatWasHandedOffEnds) {
    Calls first, second;
    manager_.logIn(first.handler());
    ASSERT_TRUE(queued(1));
    manager_.logIn(second.handler());  // replaces the first before its opener ran
    ASSERT_TRUE(queued(2));
    queue_.drain();
    flushSession();
    EXPECT_TRUE(first.results().empty());
    ASSERT_EQ(second.results().size(), 1U);
    EXPECT_EQ(second.results()[0].error(), TarloError::unknown);
}

TEST_F(OpenerFailureTest, AStartedOpenerLeavesTheRoundTripWaiting) {
    installOpener();
    Calls calls;
    manager_.logIn(calls.handler());
    ASSERT_TRUE(queued(1));
    queue_.drain();
    flushSession();
    EXPECT_TRUE(calls.results().empty());
    EXPECT_EQ(core().currentState(), AuthManagerState::requestLogin);
    // The stand-in ran with the deep link (it may still be running: wait for its note).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(opened_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::ifstream note(opened_);
    std::string link;
    std::getline(note, link);
    EXPECT_EQ(link.rfind("tarlo-wallet://", 0), 0U) << link;
}

}  // namespace
}  // namespace tarlo
