// A desktop host in C++ that gets the way back from the wallet from the library: one call to
// configure, one call at start-up, and no code of its own for it.
//
// Usage: desktop_host_cpp register          make the desktop start this program with the
//                                           redirect URI (xdg-utils)
//        desktop_host_cpp login             log in through the wallet, then read the account
//        desktop_host_cpp resume            finish a login that a closed instance left
//        desktop_host_cpp tarlodesktopcpp:...  (run by the desktop) hand the redirect URI to
//                                           the instance that waits
//
// Every start makes this program the handler of the redirect scheme when it is not. The wallet
// service's REST address comes from the environment variable TARLO_BASE_URL. The wallet is
// opened with xdg-open.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <tarlo/auth/auth_manager.h>
#include <tarlo/desktop/desktop_configuration.h>
#include <tarlo/desktop/desktop_startup.h>

using Outcome = tarlo::Result<tarlo::ResultDictionary>;

// Starts one operation of the manager and waits (at most two minutes) for its first outcome.
std::optional<Outcome> await(const std::function<void(tarlo::CompletionHandler)>& start) {
    auto outcome = std::make_shared<std::promise<Outcome>>();
    auto once = std::make_shared<std::once_flag>();
    auto future = outcome->get_future();
    start([outcome, once](Outcome result) {
        std::call_once(*once, [&] { outcome->set_value(std::move(result)); });
    });
    if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        return std::nullopt;
    }
    return future.get();
}

int fail(const char* what, const tarlo::desktop::DesktopError& error) {
    std::fprintf(stderr, "desktop_host_cpp: %s: %s\n", what, error.message().c_str());
    return 1;
}

int main(int argc, char** argv) {
    std::string command = argc == 2 ? argv[1] : "";
    // Configure first: the application id names the redirect URI's host, the desktop entry and
    // the channel; the client id names the redirect URI's scheme.
    const char* baseURL = std::getenv("TARLO_BASE_URL");
    auto configured = tarlo::desktop::configure(
        {.applicationId = "com.example.desktopcpp",
         .clientId = "desktopcpp.example.app",
         .serviceURL = baseURL ? baseURL : "https://wallet.tarlo.example"});
    if (!configured) {
        return fail("configure", configured.error());
    }

    // Started by the desktop with the redirect URI: hand it to the instance that waits, and end.
    // Otherwise this is the instance: it hears the redirect URI when the wallet sends the user
    // back, and the desktop starts this program (its absolute path) with it.
    auto startup = tarlo::desktop::startDesktopHost(argc, argv, {.registerScheme = true});
    if (startup.error) {
        return fail("start-up", *startup.error);
    }
    if (startup.action == tarlo::desktop::StartupAction::exit) {
        return startup.forwarded == tarlo::desktop::ForwardOutcome::delivered ? 0 : 1;
    }
    if (startup.redirect) {
        std::fprintf(stderr,
                     "desktop_host_cpp: no instance waits for the wallet (`resume` "
                     "finishes a login that a closed instance left)\n");
        return 1;
    }
    if (command == "register") {
        std::printf("desktop_host_cpp: registered\n");
        return 0;
    }
    std::optional<Outcome> login;
    if (command == "resume") {
        // A new process: finish the login that a closed instance left with the wallet.
        login = await([](tarlo::CompletionHandler done) {
            tarlo::AuthManager::shared().resumePendingRoundTrip(std::move(done));
        });
    } else if (command == "login") {
        // Keep the round trip in the journal, so that `resume` finishes it if this one closes.
        tarlo::AuthManager::shared().setPendingJournal(true);
        login = await([](tarlo::CompletionHandler done) {
            tarlo::AuthManager::shared().logIn(std::move(done));
        });
    } else {
        std::fprintf(stderr, "usage: desktop_host_cpp register|login|resume|ADDRESS\n");
        return 2;
    }
    if (!login || !tarlo::AuthManager::shared().isLoginIn()) {
        std::fprintf(stderr, "desktop_host_cpp: login failed: %s\n",
                     login && !login->ok() ? login->error().description().c_str() : "no token");
        return 1;
    }
    auto account = await([](tarlo::CompletionHandler done) {
        tarlo::AuthManager::shared().requestUserInfo(std::move(done));
    });
    auto address = tarlo::AuthManager::shared().getCurrentUserAddress();
    if (!account || !address) {
        std::fprintf(stderr, "desktop_host_cpp: the account was not read\n");
        return 1;
    }
    std::printf("desktop_host_cpp: logged in as %s\n", address->c_str());
    return 0;
}
