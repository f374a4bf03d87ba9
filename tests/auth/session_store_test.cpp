// The auth manager with a token store: what a login, an account read and a log-out write, what
// restoreSession brings back, on which threads the store is called, and what a store failure
// does (nothing to the login).
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/manual_main_queue.h"
#include "support/private_secret_service.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/store/in_memory_token_store.h"
#include "wallet_app_emulator.h"
#include "wallet_service_emulator.h"

namespace tarlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = StoredSession::Clock;

// These two values configure the app in SetUp and also form kKey, the key under which the tests
// expect every write of the shared manager to land, so a direct store->load(kKey) shows what the
// manager wrote.
constexpr const char* kClientId = "store.client.app";
constexpr const char* kBundleId = "com.example.store";
const TokenStoreKey kKey{kClientId, kBundleId};

std::string threadName() {
    // The buffer is zeroed so it still holds an empty, terminated string if pthread_getname_np
    // fails.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

/// Whether a thread of this process has the name.
bool threadRuns(const std::string& name) {
    // Each entry under /proc/self/task is one thread of this process, and its comm file holds that
    // thread's name on the first line, so the name has to match exactly.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) {
            return true;
        }
    }
    return false;
}

/// One value handed over between threads, awaited with a limit.
template <class T>
class Slot {
public:
    // Values are appended, not replaced: count() tells how many times a callback fired, while
    // wait() keeps returning the first value.
    void set(T value) {
        // Notified under the lock: the waiter may destroy the slot as soon as it sees the value.
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    /// The first value, or none after `limit`.
    std::optional<T> wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        // The predicate also covers a value set before the wait began and spurious wakeups; the
        // front value is returned as a copy, so the slot keeps it for later calls.
        if (!changed_.wait_for(lock, limit, [&] { return !values_.empty(); })) {
            return std::nullopt;
        }
        return values_.front();
    }
    // Does not wait; tests poll it through until() while draining the main queue, or check it at
    // once to show a callback has not run yet.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

/// A host's store: keeps entries in memory, records each call with its thread, and can hold a
/// call until released or run something inside it.
class RecordingStore : public TokenStore {
public:
    // One record per save, load or remove, in arrival order; `thread` is compared with the store
    // thread's name and `id` with the test's own thread.
    struct Call {
        std::string operation;
        std::string thread;
        std::thread::id id;
    };

    // Each override records (and maybe holds) in enter() before forwarding, so a held call has not
    // touched inner_'s entries until it is released.
    std::optional<TokenStoreError> save(const TokenStoreKey& key,
                                        const StoredSession& session) override {
        enter("save");
        return inner_.save(key, session);
    }
    TokenStoreResult<StoredSession> load(const TokenStoreKey& key) override {
        enter("load");
        return inner_.load(key);
    }
    std::optional<TokenStoreError> remove(const TokenStoreKey& key) override {
        enter("remove");
        return inner_.remove(key);
    }
    std::string description() const override { return "a recording store"; }

    /// The next call of `operation` waits until release().
    void holdNext(std::string operation) {
        std::lock_guard lock(mutex_);
        hold_ = std::move(operation);
        released_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    /// Waits until a held call has started.
    bool waitHeld(std::chrono::milliseconds limit = 10s) {
        // True while a held call sits inside enter(); holding_ drops back to false when that call
        // leaves, so calling this after release() can time out.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return holding_; });
    }
    std::function<void()> inside;  // runs inside every call
    std::vector<Call> calls() {
        // A copy under the lock, since the store thread may still be appending.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Reads and writes through inner() bypass recording and holds, so the test's own checks add
    // nothing to calls() and are never held.
    InMemoryTokenStore& inner() { return inner_; }

private:
    void enter(const std::string& operation) {
        std::unique_lock lock(mutex_);
        // The call is recorded before any hold, so a held call already shows in calls().
        calls_.push_back({operation, threadName(), std::this_thread::get_id()});
        if (hold_ == operation) {
            hold_.clear();
            holding_ = true;
            changed_.notify_all();
            // The 20 s bound exceeds Slot's 10 s default, so a test that never releases fails on
            // its own waits, and the store thread still moves on afterwards.
            changed_.wait_for(lock, 20s, [&] { return released_; });
            holding_ = false;
        }
        // The mutex is dropped before `inside` runs, so release(), waitHeld() and calls() from the
        // test are not blocked by whatever `inside` does.
        lock.unlock();
        if (inside) {
            inside();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string hold_;
    bool holding_ = false;
    // Starts true: with nothing held there is nothing to wait for; holdNext sets it false.
    bool released_ = true;
    std::vector<Call> calls_;
    InMemoryTokenStore inner_;
};

class SessionStoreTest : public testing::Test {
protected:
    // The service must be started before configure, which takes its baseURL. The return handler
    // posts the wallet's URL onto the main queue, where the manager handles it, so a login only
    // completes while the test drains queue_; a return without a URL is dropped.
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary(kBundleId, {}));
        TarloApp::shared().configure(
            TarloConfigure(kClientId, 2, service_.baseURL(), std::nullopt));
        wallet_ = std::make_shared<emulator::WalletAppEmulator>(service_);
        platform::Application::setShared(wallet_);
        wallet_->setReturnHandler([this](std::optional<platform::URL> url) {
            platform::MainQueue::async([this, url] {
                if (url) {
                    manager_->application(nullptr, *url);
                }
            });
        });
    }

    void TearDown() override {
        // The test's store is detached before the log-out that resets the shared manager, so that
        // reset writes nothing into it; the drain then runs any posted work before Application and
        // Bundle are cleared.
        manager_->setTokenStore(nullptr);
        manager_->logOut();
        queue_.drain();
        platform::Application::setShared(nullptr);
        platform::Bundle::setMain(nullptr);
        service_.stop();
    }

    /// Drains the main queue until `done` holds (bounded).
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        // Drains first and checks after, so work posted by the callback itself has run; with the
        // 10 s default and 2 ms sleeps that is at most about 5000 rounds.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            queue_.drain();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    /// A login to its end; the token.
    std::optional<TarloAuthToken> logIn() {
        Slot<Result<ResultDictionary>> outcome;
        // The completion may come on any thread, so it goes through a Slot; until() drains the
        // main queue, where the wallet's return is handled, and the wait() that follows returns at
        // once.
        manager_->logIn([&](Result<ResultDictionary> r) { outcome.set(std::move(r)); });
        if (!until([&] { return outcome.count() > 0; })) {
            return std::nullopt;
        }
        auto result = *outcome.wait();
        if (!result.ok()) {
            return std::nullopt;
        }
        // A successful result that holds no TarloAuthToken also counts as no token.
        const auto* token = std::get_if<TarloAuthToken>(resultValue(result.value()));
        return token ? std::optional(*token) : std::nullopt;
    }

    bool readAccount() {
        Slot<bool> outcome;
        // Waits on the Slot alone without draining queue_; a timeout counts as false.
        manager_->requestUserInfo([&](Result<ResultDictionary> r) { outcome.set(r.ok()); });
        auto ok = outcome.wait();
        return ok && *ok;
    }

    std::optional<TokenStoreError> flush() {
        Slot<std::optional<TokenStoreError>> outcome;
        // An empty optional means no store failure to report. A missing callback turns into a
        // `failed` error, so a caller that expects success also fails.
        manager_->flushTokenStore([&](std::optional<TokenStoreError> e) { outcome.set(e); });
        auto failure = outcome.wait();
        EXPECT_TRUE(failure) << "flushTokenStore never called back";
        return failure ? *failure
                       : std::optional(TokenStoreError(TokenStoreErrorCode::failed, "no answer"));
    }

    // Takes the manager as an argument so other AuthManager instances can be restored too; a
    // missing callback becomes a `failed` error.
    TokenStoreResult<StoredSession> restore(AuthManager& manager) {
        Slot<TokenStoreResult<StoredSession>> outcome;
        manager.restoreSession([&](TokenStoreResult<StoredSession> r) { outcome.set(r); });
        auto result = outcome.wait();
        if (!result) {
            return TokenStoreError(TokenStoreErrorCode::failed, "restoreSession never called back");
        }
        return *result;
    }

    emulator::WalletServiceEmulator service_;
    std::shared_ptr<emulator::WalletAppEmulator> wallet_;
    test::ManualMainQueue queue_;
    // The shared manager: the account request always reads the shared manager's token.
    AuthManager* manager_ = &AuthManager::shared();
};

TEST_F(SessionStoreTest, TheDefaultStaysInMemoryWithoutAThread) {
    EXPECT_EQ(manager_->tokenStore()->description(), "memory");
    // A fresh AuthManager gets a different default store object, so the memory store is per
    // manager, not per process.
    EXPECT_NE(manager_->tokenStore(), AuthManager().tokenStore());  // one store per manager
    // Nothing stored: told on the calling thread before the call returns.
    bool called = false;
    manager_->restoreSession([&](TokenStoreResult<StoredSession> r) {
        called = true;
        EXPECT_EQ(r.error(), TokenStoreErrorCode::notFound);
    });
    EXPECT_TRUE(called);

    auto token = logIn();
    ASSERT_TRUE(token);
    ASSERT_TRUE(readAccount());
    EXPECT_FALSE(flush());
    // No thread named tarlo-store exists, so the memory store's writes happen without the store
    // thread.
    EXPECT_FALSE(threadRuns("tarlo-store"));
    // A new manager does not see it; this one does (its own memory).
    AuthManager other;
    EXPECT_EQ(restore(other).error(), TokenStoreErrorCode::notFound);
    auto same = restore(*manager_);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value().token(), *token);
    manager_->logOut();
    // The log-out removed the entry from this manager's own memory.
    EXPECT_EQ(restore(*manager_).error(), TokenStoreErrorCode::notFound);
    EXPECT_FALSE(threadRuns("tarlo-store"));
}

TEST_F(SessionStoreTest, LoginAccountAndLogOutReachTheStore) {
    char pattern[] = "/tmp/tarlo-session-XXXXXX";
    // mkdtemp replaces the XXXXXX in place; the store is given the subfolder "state", which does
    // not exist yet and is checked to be empty, not gone, after the log-out.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = fs::path(pattern) / "state";
    auto store = TokenStore::plaintextFile(folder);
    manager_->setTokenStore(store);

    // issuedAt must fall between this moment (less 1 ms of slack) and the check.
    const auto before = Clock::now();
    auto token = logIn();
    ASSERT_TRUE(token);
    // flush waits for the store thread's writes, so the direct load below sees the login's save.
    EXPECT_FALSE(flush());
    auto saved = store->load(kKey);
    ASSERT_TRUE(saved.ok()) << saved.error().description();
    EXPECT_EQ(saved.value().token().accessToken(), token->accessToken());
    EXPECT_EQ(saved.value().token().refreshToken(), token->refreshToken());
    EXPECT_GE(saved.value().issuedAt(), before - 1ms);
    EXPECT_LE(saved.value().issuedAt(), Clock::now());
    // A login alone stores no account; it arrives with readAccount's save.
    EXPECT_FALSE(saved.value().account());

    ASSERT_TRUE(readAccount());
    EXPECT_FALSE(flush());
    saved = store->load(kKey);
    ASSERT_TRUE(saved.value().account());
    EXPECT_EQ(saved.value().account()->userId(), manager_->getCurrentUserUserId());
    EXPECT_EQ(saved.value().issuedAt(), store->load(kKey).value().issuedAt());

    // Another manager (as a new run of the host would) restores the whole login.
    AuthManager next;
    // Same store and same key as manager_, so next finds manager_'s entry as a second run of the
    // host would.
    next.setTokenStore(store);
    auto restored = restore(next);
    ASSERT_TRUE(restored.ok()) << restored.error().description();
    EXPECT_TRUE(next.isLoginIn());
    EXPECT_TRUE(next.hasToken());
    EXPECT_EQ(next.authToken(), *token);
    EXPECT_EQ(next.getCurrentUserAccessToken(), token->accessToken());
    EXPECT_EQ(next.getCurrentUserUserId(), manager_->getCurrentUserUserId());
    EXPECT_EQ(next.getCurrentUserAddress(), manager_->getCurrentUserAddress());
    EXPECT_GT(restored.value().remainingSeconds(), 3500);

    // next's removal goes to the shared store under kKey, so manager_'s entry goes with it.
    next.logOut();
    Slot<bool> flushed;
    next.flushTokenStore([&](std::optional<TokenStoreError> e) { flushed.set(!e); });
    ASSERT_TRUE(flushed.wait().value_or(false));
    EXPECT_EQ(store->load(kKey).error(), TokenStoreErrorCode::notFound);
    EXPECT_FALSE(fs::exists(folder / "x"));
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove_all(pattern);
}

TEST_F(SessionStoreTest, RestoreRefusals) {
    auto store = TokenStore::inMemory();
    manager_->setTokenStore(store);
    // A token with a 3600 s lifetime; the third argument is what the "no lifetime" case sets to 0.
    const TarloAuthToken token("stored-access", "r", 3600, "Bearer");
    struct Case {
        const char* name;
        std::optional<StoredSession> entry;
        TokenStoreErrorCode code;
        bool entryRemains;
    };
    // "expired" was issued 3601 s ago with a 3600 s lifetime, one second past its end; "no
    // lifetime" is expired the moment it is written. Each refused entry is expected to be deleted.
    const Case cases[] = {
        {"nothing stored", std::nullopt, TokenStoreErrorCode::notFound, false},
        {"expired", StoredSession(token, Clock::now() - 3601s), TokenStoreErrorCode::expired,
         false},
        {"no lifetime", StoredSession(TarloAuthToken("a", "r", 0, "Bearer"), Clock::now()),
         TokenStoreErrorCode::expired, false},
    };
    // Each case writes straight into the store and then restores through the manager: the manager
    // must stay logged out and the entry must be gone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.entry) {
            ASSERT_FALSE(store->save(kKey, *c.entry));
        }
        auto result = restore(*manager_);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), c.code) << result.error().description();
        EXPECT_FALSE(manager_->isLoginIn());
        EXPECT_EQ(store->load(kKey).ok(), c.entryRemains);
    }

    // Another client id's entry is not this one's.
    ASSERT_FALSE(store->save({"other.client", kBundleId}, StoredSession(token, Clock::now())));
    auto other = restore(*manager_);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), TokenStoreErrorCode::notFound);

    // No client id configured: told at once.
    TarloApp::shared().configure(TarloConfigure("", 2, service_.baseURL(), std::nullopt));
    // Even with an entry saved under the configured, empty client id, the restore is refused as
    // notConfigured, not looked up.
    ASSERT_FALSE(store->save({"", kBundleId}, StoredSession(token, Clock::now())));
    auto unconfigured = restore(*manager_);
    ASSERT_FALSE(unconfigured.ok());
    EXPECT_EQ(unconfigured.error(), TokenStoreErrorCode::notConfigured);
}

// The expected calls are the login's save, the account's save, the log-out's remove and next's
// load; flush adds none. isLoginIn and currentUser inside each call take the manager's lock.
TEST_F(SessionStoreTest, StoreCallsRunOnTheStoreThreadOutsideTheManagersLock) {
    auto store = std::make_shared<RecordingStore>();
    manager_->setTokenStore(store);
    // Each recorded thread id must differ from this one, the thread that made every manager call.
    const auto caller = std::this_thread::get_id();
    // The manager's lock is free inside every call: these would deadlock otherwise.
    store->inside = [this] {
        (void)manager_->isLoginIn();
        (void)manager_->currentUser();
    };
    auto token = logIn();
    ASSERT_TRUE(token);
    ASSERT_TRUE(readAccount());
    manager_->logOut();
    AuthManager next;
    next.setTokenStore(store);
    // notFound, because the log-out's remove ran before this load.
    EXPECT_EQ(restore(next).error(), TokenStoreErrorCode::notFound);
    EXPECT_FALSE(flush());
    auto calls = store->calls();
    ASSERT_EQ(calls.size(), 4u);
    const char* expected[] = {"save", "save", "remove", "load"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].operation, expected[i]);
        EXPECT_EQ(calls[i].thread, "tarlo-store") << calls[i].operation;
        EXPECT_NE(calls[i].id, caller);
    }
}

TEST_F(SessionStoreTest, ABlockedStoreHoldsNeitherTheLoginNorTheCaller) {
    auto store = std::make_shared<RecordingStore>();
    manager_->setTokenStore(store);
    // Only the login's save is held; the later save and remove queue behind it on the store
    // thread.
    store->holdNext("save");
    auto token = logIn();  // its completion comes while the save waits
    ASSERT_TRUE(token);
    // Confirms the save is blocked right now, after logIn has already returned its token.
    ASSERT_TRUE(store->waitHeld());
    EXPECT_TRUE(manager_->isLoginIn());
    ASSERT_TRUE(readAccount());  // its save queues behind
    manager_->logOut();          // and so does the removal
    Slot<bool> restored;
    AuthManager other;
    other.setTokenStore(store);
    other.restoreSession([&](TokenStoreResult<StoredSession> r) { restored.set(r.ok()); });
    // Checked straight after the call: the load waits behind the held save, so no answer can be
    // there yet.
    EXPECT_EQ(restored.count(), 0u);  // not on the calling thread: behind the held save
    // After release the held save, the account's save, the remove and next's load run in that
    // order; the load comes after the remove, so the restore fails.
    store->release();
    EXPECT_FALSE(flush());
    // The writes arrived in the manager's order: the login ends removed.
    EXPECT_EQ(store->inner().load(kKey).error(), TokenStoreErrorCode::notFound);
    EXPECT_EQ(restored.wait(), false);
}

TEST_F(SessionStoreTest, ALoginOrLogOutDuringARestoreWins) {
    auto store = std::make_shared<RecordingStore>();
    manager_->setTokenStore(store);
    // Written through inner(), so the seeded entry is neither recorded nor held.
    ASSERT_FALSE(store->inner().save(
        kKey, StoredSession(TarloAuthToken("old", "r", 3600, "Bearer"), Clock::now())));
    // Holding the load lets a whole login finish while the restore is still reading "old".
    store->holdNext("load");
    Slot<TokenStoreResult<StoredSession>> outcome;
    manager_->restoreSession([&](TokenStoreResult<StoredSession> r) { outcome.set(r); });
    ASSERT_TRUE(store->waitHeld());
    auto token = logIn();
    ASSERT_TRUE(token);
    store->release();
    auto result = outcome.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    // The login happened during the load, so the restore gives up as superseded instead of
    // installing the older token.
    EXPECT_EQ(result->error().code(), TokenStoreErrorCode::superseded);
    EXPECT_EQ(manager_->authToken(), *token);  // not the stored "old" one
    EXPECT_FALSE(flush());
    // The login's save ran after the held load, so the store ends with the new token.
    EXPECT_EQ(store->inner().load(kKey).value().token(), *token);
}

TEST_F(SessionStoreTest, AFailingStoreNeverFailsTheLogin) {
    auto store = std::make_shared<RecordingStore>();
    // New folders cannot be created under /proc, so each write fails; the failure message is
    // expected to name the path.
    manager_->setTokenStore(TokenStore::plaintextFile(fs::path("/proc/tarlo-no-such-folder")));
    auto token = logIn();
    ASSERT_TRUE(token);
    EXPECT_TRUE(manager_->isLoginIn());
    ASSERT_TRUE(readAccount());
    auto failure = flush();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->message().find("/proc/tarlo-no-such-folder"), std::string::npos)
        << failure->description();
    // The next successful write clears it.
    manager_->setTokenStore(store);
    manager_->logOut();
    EXPECT_FALSE(flush());
}

// Against a real keyring, across processes: the probe program restores in a process of its own.
class SessionKeyringTest : public SessionStoreTest {
protected:
    void SetUp() override {
        std::string error;
        // The private keyring is started first; if it fails, the base SetUp never runs. The shared
        // manager gets the Secret Service store after SetUp configures the app.
        ASSERT_TRUE(keyring_.start(&error)) << error;
        SessionStoreTest::SetUp();
        manager_->setTokenStore(TokenStore::secretService());
    }

    test::ProgramRun probe(const std::string& clientId = kClientId) {
        // The probe runs with the keyring's environment so the child process reaches this same
        // keyring. It gets the client id, the bundle id and a store name, exits 0 with a status
        // line on a restore, and 1 with the error's name and number on a refusal.
        return test::runProgram({TARLO_RESTORE_PROBE, clientId, kBundleId, "secret-service"},
                                keyring_.environment());
    }

    test::PrivateSecretService keyring_;
};

TEST_F(SessionKeyringTest, RestoredInANewProcessUntilLogOut) {
    auto token = logIn();
    ASSERT_TRUE(token);
    ASSERT_TRUE(readAccount());
    // Flushing first puts the save in the keyring before another process reads it.
    auto failure = flush();
    ASSERT_FALSE(failure) << failure->description();

    auto run = probe();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The child process reports this process's user id and access token, so the account and the
    // token both survived the process boundary.
    EXPECT_NE(run.output.find("isLoginIn=1 hasToken=1 userid=" + *manager_->getCurrentUserUserId() +
                              " accessToken=" + token->accessToken()),
              std::string::npos)
        << run.output;
    // Another client id sees nothing.
    run = probe("other.client.app");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("TokenStoreError.notFound (0)"), std::string::npos) << run.output;

    // After the log-out and a flush, the keyring entry is gone and the probe finds nothing.
    manager_->logOut();
    EXPECT_FALSE(flush());
    run = probe();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("TokenStoreError.notFound (0)"), std::string::npos) << run.output;
}

TEST_F(SessionKeyringTest, AnExpiredLoginIsNotRestoredAndGoes) {
    auto store = TokenStore::secretService();
    // Issued 61 s ago with a 60 s lifetime: expired by one second.
    ASSERT_FALSE(store->save(
        kKey, StoredSession(TarloAuthToken("old", "r", 60, "Bearer"), Clock::now() - 61s)));
    auto run = probe();
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("TokenStoreError.expired (1)"), std::string::npos) << run.output;
    // The probe's refusal also deleted the entry, as this process's own load shows.
    EXPECT_EQ(store->load(kKey).error(), TokenStoreErrorCode::notFound);
}

TEST_F(SessionKeyringTest, AClockSteppedBackKeepsTheLogin) {
    // Entries written when the clock was ahead of where it is now (a correction by NTP or the
    // RTC, a virtual machine restored from a snapshot): restored whole, in a process of their
    // own, from each store, and still kept afterwards.
    char pattern[] = "/tmp/tarlo-ahead-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = fs::path(pattern) / "tarlo";
    struct Store {
        std::string name;
        std::shared_ptr<TokenStore> store;
    };
    // The probe's last argument names the store: "secret-service", or "file:" followed by the
    // folder.
    const Store stores[] = {{"secret-service", TokenStore::secretService()},
                            {"file:" + folder.string(), TokenStore::plaintextFile(folder)}};
    for (const auto& s : stores) {
        // Two clock steps: 1 h and 365 days ahead.
        for (auto ahead : {Clock::duration(1h), Clock::duration(24h * 365)}) {
            SCOPED_TRACE(
                s.name + ", issued " +
                std::to_string(std::chrono::duration_cast<std::chrono::hours>(ahead).count()) +
                " h ahead");
            ASSERT_FALSE(s.store->save(
                kKey,
                StoredSession(TarloAuthToken("ahead", "r", 3600, "Bearer"), Clock::now() + ahead)));
            auto run = test::runProgram({TARLO_RESTORE_PROBE, kClientId, kBundleId, s.name},
                                        keyring_.environment());
            EXPECT_EQ(run.exitCode, 0) << run.output;
            // remaining=3600 is the full lifetime: a start in the future does not shorten it, and
            // the entry is kept.
            EXPECT_NE(run.output.find("isLoginIn=1 hasToken=0 userid=- accessToken=ahead "
                                      "remaining=3600"),
                      std::string::npos)
                << run.output;
            auto kept = s.store->load(kKey);
            ASSERT_TRUE(kept.ok()) << kept.error().description();
            EXPECT_EQ(kept.value().token().accessToken(), "ahead");
        }
        // Both rounds wrote the same key, so a single remove clears each store.
        EXPECT_FALSE(s.store->remove(kKey));
    }
    fs::remove_all(pattern);
}

TEST_F(SessionKeyringTest, TheKeyringGoneLeavesTheLoginIntact) {
    // Stopped before the login, so every write the login and the account read make finds no
    // keyring.
    keyring_.stopKeyring();
    TarloApp::shared().setEnableDebug(false);
    auto token = logIn();
    ASSERT_TRUE(token);
    EXPECT_TRUE(manager_->isLoginIn());
    ASSERT_TRUE(readAccount());
    EXPECT_TRUE(manager_->hasToken());
    auto failure = flush();
    ASSERT_TRUE(failure);
    // The failure is reported as unavailable only through flush, while the login above stayed
    // intact.
    EXPECT_EQ(failure->code(), TokenStoreErrorCode::unavailable) << failure->description();
    // And nothing was written anywhere else: a restore says the keyring is unavailable.
    AuthManager next;
    next.setTokenStore(TokenStore::secretService());
    // unavailable, not notFound: the restore also needs the keyring.
    EXPECT_EQ(restore(next).error(), TokenStoreErrorCode::unavailable);
}

}  // namespace
}  // namespace tarlo
