// A tiny C++ host of the installed tarlo package: it logs its user in through the wallet and
// reads the account.
//
// Usage: cpp_host BASE_URL   (the wallet service's REST address, e.g. what
//                             `tarlo emulator --auto approve` prints)
//
// The wallet application is played by StandInWallet below: the emulator approves every request
// on its own, so the "wallet" sends the user straight back through the redirect URI.
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tarlo/auth/auth_manager.h>
#include <tarlo/config/tarlo_app.h>
#include <tarlo/platform/application.h>
#include <tarlo/platform/bundle.h>
#include <tarlo/platform/notification_center.h>

// The desktop asks the host to open an address: the wallet sends the user back.
void onOpenURL(const std::string& address) {
    if (auto url = tarlo::platform::URL::make(address)) {
        tarlo::AuthManager::shared().application(nullptr, *url);
    }
}

// The host's window became active again.
void onBecameActive() {
    tarlo::platform::NotificationCenter::defaultCenter().post(
        tarlo::platform::applicationDidBecomeActiveNotification);
}

// Plays the wallet application: opening the deep link sends the user back at once.
class StandInWallet : public tarlo::platform::Application {
public:
    bool canOpenURL(const tarlo::platform::URL& url) override {
        return url.scheme() == "tarlo-wallet";
    }
    void openURL(const tarlo::platform::URL& url) override {
        auto link = tarlo::platform::URLComponents::make(url.absoluteString());
        if (!link) {
            return;
        }
        for (const auto& item : link->queryItems()) {
            if (item.name == "redirect_uri" && item.value) {
                onOpenURL(*item.value);  // the open-URL event comes first,
                onBecameActive();        // then the host becomes active
            }
        }
    }
};

using Outcome = tarlo::Result<tarlo::ResultDictionary>;

// Starts one operation of the manager and waits (at most 20 s) for its first outcome.
std::optional<Outcome> await(const std::function<void(tarlo::CompletionHandler)>& start) {
    auto outcome = std::make_shared<std::promise<Outcome>>();
    auto once = std::make_shared<std::once_flag>();
    auto future = outcome->get_future();
    start([outcome, once](Outcome result) {
        // Runs on the library's session thread, or on this thread before start() returns
        // when nothing could be sent. A round trip's completion may run again later.
        std::call_once(*once, [&] { outcome->set_value(std::move(result)); });
    });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        return std::nullopt;
    }
    return future.get();
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cpp_host BASE_URL\n");
        return 2;
    }
    tarlo::platform::Application::setShared(std::make_shared<StandInWallet>());

    // Configure once, before the first round trip.
    tarlo::platform::Bundle::setMain(
        tarlo::platform::Bundle::withInfoDictionary("com.example.cpphost", {}));
    tarlo::TarloApp::shared().configure(
        tarlo::TarloConfigure("cpphost.example.app", 2, argv[1], std::nullopt));

    // Log in through the wallet, then read the account.
    auto login = await(
        [](tarlo::CompletionHandler done) { tarlo::AuthManager::shared().logIn(std::move(done)); });
    if (!login || !tarlo::AuthManager::shared().isLoginIn()) {
        std::fprintf(stderr, "login failed: %s\n",
                     login && !login->ok() ? login->error().description().c_str() : "no token");
        return 1;
    }
    auto account = await([](tarlo::CompletionHandler done) {
        tarlo::AuthManager::shared().requestUserInfo(std::move(done));
    });
    auto address = tarlo::AuthManager::shared().getCurrentUserAddress();
    if (!account || !address) {
        std::fprintf(stderr, "the account was not read\n");
        return 1;
    }
    std::printf("cpp_host: tarlo %s, logged in as %s\n", tarlo::TarloApp::currentVersion().c_str(),
                address->c_str());
    return 0;
}
