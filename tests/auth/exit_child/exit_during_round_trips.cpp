// A host program that ends while login round trips are under way: answers keep arriving on the
// session's thread and returns from the wallet on the main queue's thread while the process
// exits. Started by the auth tests (tests/auth/process_exit_test.cpp), which check that it ends
// with status 0 and that no sanitizer reports anything.
//
// Usage: tarlo_exit_during_round_trips BASE_URL return|exit-in-completion
//   BASE_URL: a wallet service that approves every request as it is registered.
//   return: main returns once a few round trips have finished; exit-in-completion: a completion
//   calls exit(0) on the session's thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"

namespace {

using namespace tarlo;

// Everything the library's threads may still reach lives until the process is gone: a host
// that ends keeps its own objects (the managers, the application) out of its exit path.
std::vector<AuthManager*>* managers = nullptr;
std::atomic<int> finished{0};
bool exitInCompletion = false;

/// The wallet: every deep link is approved at once (by the service), and the user is sent back
/// through the redirect URI, on the main queue's thread where the library opens the wallet.
class InstantWallet final : public platform::Application {
public:
    bool canOpenURL(const platform::URL&) override { return true; }
    void openURL(const platform::URL& url) override {
        auto components = platform::URLComponents::make(url.absoluteString());
        if (!components) {
            return;
        }
        std::string redirect, requestId;
        for (const auto& item : components->queryItems()) {
            if (item.name == "redirect_uri") {
                redirect = item.value.value_or("");
            } else if (item.name == "request_id") {
                requestId = item.value.value_or("");
            }
        }
        auto back = platform::URL::make(redirect + "?request_id=" + requestId);
        if (!back) {
            std::fprintf(stderr, "the redirect URI does not parse: %s\n", redirect.c_str());
            std::_Exit(3);
        }
        for (auto* manager : *managers) {
            manager->application(nullptr, *back);
        }
    }
};

/// Round trips one after the other on one manager: each completion starts the next one.
void chain(AuthManager& manager, int step) {
    auto next = [&manager, step](Result<ResultDictionary>) {
        if (++finished >= 8 && exitInCompletion) {
            std::exit(0);
        }
        chain(manager, step + 1);
    };
    if (step % 2 == 0) {
        manager.logIn(next);
    } else {
        manager.sign("exit-query-" + std::to_string(step), next);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BASE_URL return|exit-in-completion\n", argv[0]);
        return 2;
    }
    exitInCompletion = std::string_view(argv[2]) == "exit-in-completion";
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.exit", {}));
    TarloApp::shared().configure(TarloConfigure("exit.client", 2, argv[1], std::nullopt));
    platform::Application::setShared(std::make_shared<InstantWallet>());

    managers =
        new std::vector<AuthManager*>{&AuthManager::shared(), new AuthManager(), new AuthManager()};
    for (auto* manager : *managers) {
        chain(*manager, 0);
    }
    // Returns from main with round trips under way on every manager.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (finished < 4) {
        std::fprintf(stderr, "no round trip finished\n");
        return 4;
    }
    if (exitInCompletion) {
        std::this_thread::sleep_for(std::chrono::seconds(30));  // a completion ends the process
        return 5;
    }
    return 0;
}
