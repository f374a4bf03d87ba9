/*
 * Runs whoami and logout against the chosen token store through the shared AuthManager, without
 * sending any request. Both configure the bundle and app from the options, then start an
 * asynchronous store operation. Its completion may run on another thread and hands its value to an
 * Awaited, on which this thread blocks for at most kStoreWait. whoami reports the restored session
 * as text or as JSON. logout clears the login and flushes the store, reporting whether the store
 * took it.
 */
#include "session_command.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "cli_support.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/core/json.h"
#include "tarlo/platform/bundle.h"

namespace tarlo::cli {

namespace {

/// A keyring may wait for its user to unlock it.
constexpr auto kStoreWait = std::chrono::seconds(120);

/// Waits (bounded) for the one value a completion hands over from another thread.
template <class T>
class Awaited {
public:
    // The lock is released before notifying, so the woken waiter can take it at once.
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            value_.emplace(std::move(value));
        }
        done_.notify_all();
    }
    std::optional<T> wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers both spurious wakeups and a set() that ran before wait() began.
        done_.wait_for(lock, kStoreWait, [&] { return value_.has_value(); });
        // An empty optional means no value arrived within kStoreWait.
        return std::move(value_);
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<T> value_;
};

void configure(const SessionOptions& options) {
    // Empty ids are usage errors, thrown rather than reported through an exit code.
    if (options.clientId.empty() || options.bundleId.empty()) {
        throw UsageError("--client-id and --bundle-id must not be empty");
    }
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary(options.bundleId, {}));
    // No request is sent: the base address is never used.
    TarloApp::shared().configure(TarloConfigure(options.clientId, 2, "", std::nullopt));
}

std::string utcTime(StoredSession::Clock::time_point when) {
    std::time_t seconds = StoredSession::Clock::to_time_t(when);
    std::tm parts{};
    // gmtime_r gives UTC broken-down time; the formatted text is 23 characters plus the NUL,
    // within the 32-byte buffer.
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

void printJSON(const std::string& text) {
    // The account and the store's description are outside texts.
    std::printf("%s\n", terminalSafeJSON(text).c_str());
    std::fflush(stdout);
}

}  // namespace

std::shared_ptr<TokenStore> storeNamed(const std::string& name) {
    // Only file and secret-service are accepted; any other name is a usage error quoting what was
    // given.
    if (name == "file") {
        return TokenStore::plaintextFile();
    }
    if (name == "secret-service") {
        return TokenStore::secretService();
    }
    throw UsageError("--remember: expected secret-service or file, not " + name);
}

std::string plaintextWarning(const TokenStore& store) {
    return "tarlo: warning: --remember=file keeps the login token in plain text (" +
           store.description() + "): anyone who can read your files can use it";
}

int runWhoami(const SessionOptions& options) {
    configure(options);
    auto store = storeNamed(options.remember);
    // The warning goes to standard error, so it never mixes into JSON on standard output.
    if (store->isPlaintext()) {
        writeLine(stderr, plaintextWarning(*store));
    }
    auto& manager = AuthManager::shared();
    Awaited<TokenStoreResult<StoredSession>> outcome;
    // The completion captures outcome by reference; the wait below blocks until it sets a value or
    // kStoreWait passes.
    manager.restoreSession(store,
                           [&](TokenStoreResult<StoredSession> result) { outcome.set(result); });
    auto result = outcome.wait();
    // No answer: in JSON mode a record with reason noAnswer goes to standard output, and the
    // reason always goes to standard error as well.
    if (!result) {
        const std::string why = store->description() + " did not answer within " +
                                std::to_string(kStoreWait.count()) + " s";
        if (options.json) {
            std::string out;
            JSONWriter writer(out);
            writer.beginObject();
            writer.field("logged_in", false);
            writer.field("reason", std::string("noAnswer"));
            writer.field("message", why);
            writer.endObject();
            printJSON(out);
        }
        writeLine(stderr, "tarlo whoami: " + why);
        return kRoundTripFailed;
    }
    if (!result->ok()) {
        const auto& error = result->error();
        // notFound and expired mean nobody is logged in and are told on standard output in text
        // mode; any other store error goes to standard error. Both cases exit with
        // kRoundTripFailed.
        bool nobody = error.code() == TokenStoreErrorCode::notFound ||
                      error.code() == TokenStoreErrorCode::expired;
        if (options.json) {
            std::string out;
            JSONWriter writer(out);
            writer.beginObject();
            writer.field("logged_in", false);
            writer.field("reason", toString(error.code()));
            writer.field("message", error.message());
            writer.endObject();
            printJSON(out);
        } else if (nobody) {
            writeLine(stdout, "nobody is logged in (client id " + options.clientId +
                                  ", bundle id " + options.bundleId + "): " +
                                  (error.code() == TokenStoreErrorCode::expired
                                       ? "the login has expired"
                                       : "no login is remembered"));
        }
        if (!nobody) {
            writeLine(stderr, "tarlo whoami: " + error.description());
        }
        return kRoundTripFailed;
    }
    const auto& session = result->value();
    // The expiry is rebuilt as now plus the remaining seconds, so 3600.5 s left gives a time about
    // an hour from now.
    const double remaining = session.remainingSeconds();
    const auto expiresAt =
        StoredSession::Clock::now() + std::chrono::duration_cast<StoredSession::Clock::duration>(
                                          std::chrono::duration<double>(remaining));
    if (options.json) {
        std::string out;
        JSONWriter writer(out);
        writer.beginObject();
        writer.field("logged_in", true);
        writer.field("client_id", options.clientId);
        writer.field("bundle_id", options.bundleId);
        writer.key("account");
        if (session.account()) {
            session.account()->encode(writer);
        } else {
            writer.null();
        }
        writer.field("token_type", session.token().tokenType());
        writer.field("issued_at_ms", static_cast<std::int64_t>(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             session.issuedAt().time_since_epoch())
                                             .count()));
        // The cast truncates toward zero, so 3600.9 s remaining is written as 3600.
        writer.field("remaining_seconds", static_cast<std::int64_t>(remaining));
        writer.field("store", store->description());
        writer.endObject();
        printJSON(out);
        return kSuccess;
    }
    if (session.account()) {
        // The account is the service's text: shown escaped, as `tarlo login` shows it.
        writeLine(stdout, "logged in: " + describeUser(*session.account()));
    } else {
        writeLine(stdout, "logged in (the account was not read)");
    }
    // The access token is shown only through maskSecret, never in full.
    writeLine(stdout, "token: " + maskSecret(session.token().accessToken()) + ", still valid for " +
                          describeDuration(static_cast<long long>(remaining)) + " (until " +
                          utcTime(expiresAt) + ")");
    writeLine(stdout, "kept in " + store->description());
    return kSuccess;
}

int runLogout(const SessionOptions& options) {
    configure(options);
    auto store = storeNamed(options.remember);
    auto& manager = AuthManager::shared();
    // The order is: set the store, log out, then flush. The flush's completion hands back an empty
    // optional on success or the store's error.
    manager.setTokenStore(store);
    manager.logOut();
    Awaited<std::optional<TokenStoreError>> outcome;
    manager.flushTokenStore([&](std::optional<TokenStoreError> failure) { outcome.set(failure); });
    auto failure = outcome.wait();
    // There are two levels: an empty outer optional means no answer within kStoreWait, and an
    // engaged inner one is the store's error.
    if (!failure) {
        writeLine(stderr, "tarlo logout: " + store->description() + " did not answer within " +
                              std::to_string(kStoreWait.count()) + " s");
        return kRoundTripFailed;
    }
    if (*failure) {
        writeLine(stderr, "tarlo logout: " + (*failure)->description());
        return kRoundTripFailed;
    }
    writeLine(stdout, "logged out: no login of client id " + options.clientId + " and bundle id " +
                          options.bundleId + " is kept in " + store->description());
    return kSuccess;
}

}  // namespace tarlo::cli
