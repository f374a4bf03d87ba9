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
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <tarlo/auth/auth_manager.h>
#include <tarlo/auth/outcome_message.h>
#include <tarlo/desktop/desktop_configuration.h>
#include <tarlo/desktop/desktop_startup.h>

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
    std::future<tarlo::RoundTripOutcome> login;
    if (command == "resume") {
        // A new process: finish the login that a closed instance left with the wallet.
        login = tarlo::AuthManager::shared().resumeOutcome({.readAccount = true});
    } else if (command == "login") {
        // Keep the round trip in the journal, so that `resume` finishes it if this one closes.
        tarlo::AuthManager::shared().setPendingJournal(true);
        login = tarlo::AuthManager::shared().logInOutcome({.readAccount = true});
    } else {
        std::fprintf(stderr, "usage: desktop_host_cpp register|login|resume|ADDRESS\n");
        return 2;
    }
    // One outcome, whatever happens; the round trip's deadline (the registration's lifetime)
    // ends the wait should the user never come back.
    auto outcome = login.get();
    if (outcome.kind() != tarlo::OutcomeKind::loggedIn || !outcome.account()) {
        std::fprintf(stderr, "desktop_host_cpp: login failed: %s\n",
                     tarlo::userMessage(outcome).c_str());
        return 1;
    }
    std::printf("desktop_host_cpp: logged in as %s\n", outcome.account()->address().c_str());
    return 0;
}
