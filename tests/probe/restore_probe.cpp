// A host in a process of its own for the token store tests: restores the login of a client id and
// bundle id from a store and prints what the manager then holds.
// Usage: tarlo_restore_probe CLIENT_ID BUNDLE_ID secret-service|file:FOLDER
// Prints "isLoginIn=1 hasToken=1 userid=... accessToken=... remaining=N" and exits 0, or prints
// the error's description and exits 1.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"

int main(int argc, char** argv) {
    using namespace tarlo;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CLIENT_ID BUNDLE_ID secret-service|file:FOLDER\n", argv[0]);
        return 2;
    }
    const std::string storeName = argv[3];
    auto store = storeName == "secret-service"
                     ? TokenStore::secretService()
                     : TokenStore::plaintextFile(std::filesystem::path(storeName.substr(5)));
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary(argv[2], {}));
    TarloApp::shared().configure(TarloConfigure(argv[1], 2, "http://127.0.0.1:1", std::nullopt));

    std::mutex mutex;
    std::condition_variable done;
    std::optional<TokenStoreResult<StoredSession>> outcome;
    auto& manager = AuthManager::shared();
    manager.restoreSession(store, [&](TokenStoreResult<StoredSession> result) {
        std::lock_guard lock(mutex);
        outcome.emplace(std::move(result));
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(20), [&] { return outcome.has_value(); })) {
        std::printf("no answer\n");
        return 1;
    }
    if (!outcome->ok()) {
        std::printf("%s\n", outcome->error().description().c_str());
        return 1;
    }
    std::printf("isLoginIn=%d hasToken=%d userid=%s accessToken=%s remaining=%.0f\n",
                manager.isLoginIn(), manager.hasToken(),
                manager.getCurrentUserUserId().value_or("-").c_str(),
                manager.authToken() ? manager.authToken()->accessToken().c_str() : "-",
                outcome->value().remainingSeconds());
    return 0;
}
