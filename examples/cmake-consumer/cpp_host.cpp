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
#include <future>
#include <memory>
#include <string>

#include <tarlo/auth/auth_manager.h>
#include <tarlo/auth/outcome_message.h>
#include <tarlo/config/tarlo_app.h>
#include <tarlo/desktop/desktop_configuration.h>
#include <tarlo/platform/application.h>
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

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cpp_host BASE_URL\n");
        return 2;
    }
    tarlo::platform::Application::setShared(std::make_shared<StandInWallet>());

    // Configure once, before the first round trip.
    auto configured = tarlo::desktop::configure({.applicationId = "com.example.cpphost",
                                                 .clientId = "cpphost.example.app",
                                                 .serviceURL = argv[1]});
    if (!configured) {
        std::fprintf(stderr, "%s\n", configured.error().message().c_str());
        return 2;
    }

    // Log in through the wallet and read the account: one outcome, whatever happens.
    auto login = tarlo::AuthManager::shared().logInOutcome({.readAccount = true});
    if (login.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "the wallet did not answer\n");
        return 1;
    }
    auto outcome = login.get();
    if (outcome.kind() != tarlo::OutcomeKind::loggedIn || !outcome.account()) {
        // A sentence for the user; outcome.description() is the developer's.
        std::fprintf(stderr, "login failed: %s\n", tarlo::userMessage(outcome).c_str());
        return 1;
    }
    std::printf("cpp_host: tarlo %s, logged in as %s\n", tarlo::TarloApp::currentVersion().c_str(),
                outcome.account()->address().c_str());
    return 0;
}
