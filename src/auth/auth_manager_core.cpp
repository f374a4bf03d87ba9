#include "auth/auth_manager_core.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "auth/redirect_address.h"
#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"

namespace tarlo::detail {

namespace {

bool isWaiting(AuthManagerState state) {
    return state == AuthManagerState::requestLogin || state == AuthManagerState::requestSign;
}

constexpr const char* kNoClientId = "no client id is configured";

/// The error a host sees for `error` (mapError), keeping what it says about why.
Error hostError(const Error& error) {
    if (error.tarloError()) {
        return error;
    }
    return Error(AuthManager::mapError(error), error);
}

/// A copy of an outcome, for a second completion. Out of line: GCC's flow analysis warns
/// falsely about the inlined copy of the dictionary.
[[gnu::noinline]] Result<ResultDictionary> copyOf(const Result<ResultDictionary>& outcome) {
    return outcome;
}

Result<ResultDictionary> success(AuthResultValue value) {
    return ResultDictionary{{"result", std::move(value)}};
}

}  // namespace

AuthManagerCore::AuthManagerCore(AuthCollaborators collaborators)
    : collaborators_(std::move(collaborators)) {}

std::optional<TarloUser> AuthManagerCore::currentUser() const {
    std::lock_guard lock(mutex_);
    return currentUser_;
}

std::optional<TarloAuthToken> AuthManagerCore::authToken() const {
    std::lock_guard lock(mutex_);
    return authToken_;
}

std::optional<std::string> AuthManagerCore::requestId() const {
    std::lock_guard lock(mutex_);
    return requestId_;
}

AuthManagerState AuthManagerCore::currentState() const {
    std::lock_guard lock(mutex_);
    return currentState_;
}

bool AuthManagerCore::hasCompletion() const {
    return storedCompletion() != nullptr;
}

AuthManagerCore::SharedCompletion AuthManagerCore::storedCompletion() const {
    std::lock_guard lock(mutex_);
    return completion_;
}

void AuthManagerCore::setURLSession(std::shared_ptr<platform::URLSession> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
}

std::shared_ptr<platform::URLSession> AuthManagerCore::urlSession() const {
    {
        std::lock_guard lock(mutex_);
        if (session_) {
            return session_;
        }
    }
    return collaborators_.defaultSession();
}

std::shared_ptr<TarloWalletAPIProvider> AuthManagerCore::makeProvider() const {
    return TarloWalletAPIProvider::make(urlSession());
}

void AuthManagerCore::logOut() {
    SessionWrite write;
    {
        std::lock_guard lock(mutex_);
        currentUser_.reset();
        authToken_.reset();
        write.generation = ++storeGeneration_;
        if (sessionKey_) {
            write.key = std::move(*sessionKey_);
            sessionKey_.reset();
        }
    }
    if (write.key.clientId.empty()) {
        // No login held: the configured entry goes (one kept by an earlier run, say).
        write.key = configuredKey().value_or(TokenStoreKey{});
    }
    if (!write.key.clientId.empty()) {
        persistence_->write(std::move(write));
    }
}

void AuthManagerCore::logIn(CompletionHandler completion, RoundTripOptions options) {
    completion = routed(std::move(completion));
    options.interimObserver = routed(std::move(options.interimObserver));
    options.progress = routed(std::move(options.progress));
    auto clientId = collaborators_.app.clientId();
    if (!clientId) {
        completion(Error(TarloError::illegalState, kNoClientId));
        return;
    }
    startRoundTrip(App2AppAuthType::auth, std::move(*clientId), std::nullopt, std::move(completion),
                   std::move(options));
}

void AuthManagerCore::sign(std::string query, CompletionHandler completion,
                           RoundTripOptions options) {
    completion = routed(std::move(completion));
    options.interimObserver = routed(std::move(options.interimObserver));
    options.progress = routed(std::move(options.progress));
    auto clientId = collaborators_.app.clientId();
    if (!clientId) {
        completion(Error(TarloError::illegalState, kNoClientId));
        return;
    }
    startRoundTrip(App2AppAuthType::sign, std::move(*clientId), std::move(query),
                   std::move(completion), std::move(options));
}

// Operations ---------------------------------------------------------------------------------

AuthManagerCore::OperationPtr AuthManagerCore::beginOperation(SharedCompletion completion,
                                                              RoundTripOptions options) {
    auto operation = std::make_shared<Operation>();
    operation->completion = std::move(completion);
    operation->options = std::move(options);
    std::lock_guard lock(mutex_);
    underWay_.push_back(operation);
    return operation;
}

std::optional<AuthManagerCore::EndWork> AuthManagerCore::endLocked(const OperationPtr& operation,
                                                                   Result<ResultDictionary> outcome,
                                                                   const OperationEnding& ending) {
    if (operation->ended) {
        return std::nullopt;
    }
    operation->ended = true;
    std::erase(underWay_, operation);
    EndWork work;
    work.operation = operation;
    work.tasks.swap(operation->tasks);
    std::swap(work.timer, operation->timer);
    work.journal.swap(operation->journal);
    work.removeEntry = ending.settled;
    work.cutRequests = ending.cutRequests;
    if (ending.call) {
        if (operation->interimCalls > 0) {
            operation->heldEnd = std::move(outcome);  // delivered when those calls return
        } else {
            work.call = std::move(outcome);
        }
    }
    return work;
}

void AuthManagerCore::completeEnd(EndWork work) {
    if (work.timer) {
        collaborators_.deadlines.cancel(*work.timer);
    }
    if (work.journal) {
        closeJournal(std::move(work.journal), !work.removeEntry);
    }
    if (work.cutRequests) {
        for (const auto& task : work.tasks) {
            task->cancel();  // its answer arrives cancelled and is dropped
        }
    }
    if (work.call) {
        (*work.operation->completion)(std::move(*work.call));
    }
}

bool AuthManagerCore::finish(const OperationPtr& operation, Result<ResultDictionary> outcome,
                             OperationEnding ending, const std::function<void()>& update,
                             const std::function<void()>& afterUpdate) {
    std::optional<EndWork> work;
    {
        std::unique_lock lock(mutex_);
        work = endLocked(operation, std::move(outcome), ending);
        if (!work) {
            return false;
        }
        if (update) {
            update();
        }
        endRoundTrip(lock, operation.get(), ending.roundTrip);
    }
    if (afterUpdate) {
        afterUpdate();
    }
    completeEnd(std::move(*work));
    return true;
}

bool AuthManagerCore::enterInterim(const OperationPtr& operation) {
    std::lock_guard lock(mutex_);
    if (operation->ended) {
        return false;
    }
    ++operation->interimCalls;
    return true;
}

void AuthManagerCore::interim(const OperationPtr& operation, Result<ResultDictionary> outcome) {
    if (!enterInterim(operation)) {
        return;
    }
    if (operation->options.progress) {
        // An outcome form hears of a return without an answer as progress; its outcome waits
        // for the end.
        operation->options.progress(RoundTripProgress::cameBackWithoutAnswer);
    } else if (operation->options.interimObserver) {
        // A one-shot form hears of a became-active error only; its future waits for the end.
        if (!outcome.ok()) {
            operation->options.interimObserver(outcome.error());
        }
    } else {
        (*operation->completion)(std::move(outcome));
    }
    leaveInterim(operation);
}

void AuthManagerCore::reportProgress(const OperationPtr& operation, RoundTripProgress step) {
    if (!operation->options.progress || !enterInterim(operation)) {
        return;
    }
    operation->options.progress(step);
    leaveInterim(operation);
}

void AuthManagerCore::leaveInterim(const OperationPtr& operation) {
    std::optional<Result<ResultDictionary>> heldEnd;
    {
        std::lock_guard lock(mutex_);
        if (--operation->interimCalls == 0) {
            heldEnd.swap(operation->heldEnd);
        }
    }
    if (heldEnd) {
        (*operation->completion)(std::move(*heldEnd));
    }
}

void AuthManagerCore::track(const OperationPtr& operation,
                            std::shared_ptr<platform::URLSessionDataTask> task) {
    if (!task) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (!operation->ended) {
            operation->tasks.push_back(std::move(task));
            return;
        }
    }
    task->cancel();  // the operation ended while the request was being made
}

void AuthManagerCore::cancel() {
    std::vector<OperationPtr> operations;
    {
        std::lock_guard lock(mutex_);
        operations = underWay_;
    }
    if (operations.empty()) {
        return;
    }
    collaborators_.app.log(
        LogLevel::info,
        "the host cancelled " + std::to_string(operations.size()) + " operation(s) under way");
    for (const auto& operation : operations) {
        finish(
            operation, Error(TarloError::userCanceled, "cancelled by the host"),
            OperationEnding{.call = true, .cutRequests = true, .roundTrip = RoundTripEnd::closed});
    }
}

void AuthManagerCore::setDeadline(std::optional<std::chrono::duration<double>> deadline) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
}

std::optional<std::chrono::duration<double>> AuthManagerCore::deadline() const {
    std::lock_guard lock(mutex_);
    return deadline_;
}

std::size_t AuthManagerCore::operationsUnderWay() const {
    std::lock_guard lock(mutex_);
    return underWay_.size();
}

void AuthManagerCore::expire(const std::weak_ptr<Operation>& weak, double seconds) {
    auto operation = weak.lock();
    if (!operation) {
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%g", seconds);
    const std::string reason =
        "the user did not come back from the wallet within the deadline of " + std::string(text) +
        " s";
    if (finish(operation, Error(TarloError::timedOut, reason),
               OperationEnding{
                   .call = true, .cutRequests = true, .roundTrip = RoundTripEnd::closed})) {
        collaborators_.app.log(LogLevel::info, "a round trip ended: " + reason);
    }
}

// Round trips --------------------------------------------------------------------------------

void AuthManagerCore::startRoundTrip(App2AppAuthType type, std::string clientId,
                                     std::optional<std::string> query, CompletionHandler completion,
                                     RoundTripOptions options) {
    // A round trip the user cannot come back from is refused before anything is stored or
    // sent: the client id's first piece must be able to form a URL scheme.
    if (!redirectAddress()) {
        completion(Error(TarloError::badParameters, redirectAddressFault()));
        return;
    }
    auto redirectURI =
        AuthManagerCore::redirectURI(collaborators_.app, collaborators_.mainBundle().get());
    auto operation = std::make_shared<Operation>();
    operation->completion = std::make_shared<const CompletionHandler>(std::move(completion));
    operation->options = std::move(options);
    operation->roundTrip = true;
    operation->type = type;
    std::optional<EndWork> replaced;
    {
        std::lock_guard lock(mutex_);
        if (!operation->options.deadline) {
            operation->options.deadline = deadline_;
        }
        if (roundTrip_ && !roundTrip_->ended) {
            if (roundTrip_->phase == Operation::Phase::result) {
                // The user is back and the wallet service is being asked: that round trip goes
                // on to its end (a confirmed login keeps its token), with the kind of result
                // the state gave it, since the state is this one's from now on.
                if (!roundTrip_->loginResult) {
                    roundTrip_->loginResult = currentState_ == AuthManagerState::requestLoginResult;
                }
            } else {
                // Ended in the same step that replaces it: its registration, should it arrive
                // now, finds it ended and neither takes the state nor opens the wallet. Its
                // requests in flight are cut; their answers would only be dropped.
                replaced = endLocked(roundTrip_,
                                     Error(TarloError::userCanceled,
                                           "replaced by a newer round trip of the manager"),
                                     OperationEnding{.call = roundTrip_->options.endsWhenReplaced,
                                                     .cutRequests = true});
            }
        }
        roundTrip_ = operation;
        underWay_.push_back(operation);
        completion_ = operation->completion;  // an earlier completion is dropped without a call
        currentState_ = type == App2AppAuthType::auth ? AuthManagerState::prepareLogin
                                                      : AuthManagerState::prepareSign;
    }
    if (replaced) {
        collaborators_.app.log(LogLevel::warning,
                               "a round trip was replaced by a newer one before it ended");
        completeEnd(std::move(*replaced));
    }
    auto task = makeProvider()->requestPrepare(
        std::move(clientId), type, nullptr,
        [self = shared_from_this(), operation, type, redirectURI = std::move(redirectURI),
         query = std::move(query)](Result<PrepareReponse> answer) mutable {
            if (!answer.ok()) {
                self->finish(operation, hostError(answer.error()),
                             OperationEnding{.roundTrip = RoundTripEnd::failedBeforeHandOff});
                return;
            }
            self->handOffToWallet(operation, type, answer.value().requestId(),
                                  answer.value().expiresIn(), std::move(redirectURI),
                                  std::move(query));
        });
    track(operation, std::move(task));
}

void AuthManagerCore::handOffToWallet(const OperationPtr& operation, App2AppAuthType type,
                                      std::string requestId, double expiresIn,
                                      std::string redirectURI, std::optional<std::string> query) {
    std::vector<platform::URLQueryItem> items{{"request_id", requestId},
                                              {"redirect_uri", std::move(redirectURI)}};
    if (type == App2AppAuthType::sign) {
        items.push_back({"query", query.value_or("")});
    }
    const platform::URL installPage = collaborators_.app.iosInstallURL();
    std::string path(toString(type));
    std::shared_ptr<PendingJournal> journal;
    if (pendingJournal()) {
        journal = journalRoundTrip(type, requestId, expiresIn, items[1].value.value_or(""));
    }
    // Told before the round trip waits: no return event can come ahead of it.
    reportProgress(operation, RoundTripProgress::handedToWallet);
    {
        std::unique_lock lock(mutex_);
        if (operation->ended) {
            lock.unlock();
            if (journal) {
                closeJournal(std::move(journal), false);
            }
            return;  // cancelled, expired or replaced while its registration was under way
        }
        operation->journal = std::move(journal);
        operation->phase = Operation::Phase::waiting;
        requestId_ = std::move(requestId);
        currentState_ = type == App2AppAuthType::auth ? AuthManagerState::requestLogin
                                                      : AuthManagerState::requestSign;
        std::optional<double> seconds;
        if (operation->options.deadline) {
            seconds = operation->options.deadline->count();
        } else if (operation->options.deadlineFromExpiresIn && std::isfinite(expiresIn) &&
                   expiresIn > 0) {
            seconds = expiresIn;
        }
        if (seconds) {
            operation->deadlineSeconds = *seconds;
            operation->deadlineAt = DeadlineTimer::Clock::now() +
                                    std::chrono::duration_cast<DeadlineTimer::Clock::duration>(
                                        std::chrono::duration<double>(std::min(*seconds, 1e9)));
            scheduleDeadlineLocked(operation);
        }
        // Taken before the state's lock is released: an end that follows the waiting state
        // removes the registration after it has been made.
        std::lock_guard observerLock(observerMutex_);
        lock.unlock();
        addObserverLocked();
    }
    // The opening holds the round trip weakly: a dropped manager's round trip (and its hold on
    // the journal) goes with the manager, not when the main queue gets round to this task.
    collaborators_.mainQueue([weak = weak_from_this(), application = collaborators_.application,
                              mainQueue = collaborators_.mainQueue,
                              deeplinkBase = collaborators_.app.deeplinkBaseURL(),
                              weakOperation = std::weak_ptr(operation), path = std::move(path),
                              items = std::move(items), installPage] {
        if (auto self = weak.lock()) {
            if (auto operation = weakOperation.lock()) {
                std::lock_guard lock(self->mutex_);
                if (operation->ended) {
                    return;  // replaced or cancelled meanwhile: nobody would ask for its outcome
                }
            }
        }
        auto steps = std::make_shared<WalletOpeningSteps>();
        steps->application = application;
        steps->mainQueue = mainQueue;
        steps->stillWanted = [weak, weakOperation] {
            auto self = weak.lock();
            auto operation = weakOperation.lock();
            return self && operation && self->stillWaiting(operation);
        };
        steps->done = [weak, weakOperation](WalletOpening opening, const std::string& reason) {
            auto self = weak.lock();
            auto operation = weakOperation.lock();
            if (self && operation) {
                self->walletNotOpened(operation, opening, reason);
            }
        };
        openWallet(AuthManager::makeDeepLink(deeplinkBase, "/" + path, items), installPage,
                   std::move(steps));
    });
}

void AuthManagerCore::scheduleDeadlineLocked(const OperationPtr& operation) {
    if (!operation->deadlineAt) {
        return;
    }
    operation->timer = collaborators_.deadlines.schedule(
        *operation->deadlineAt,
        [weakSelf = weak_from_this(), weakOperation = std::weak_ptr(operation),
         seconds = operation->deadlineSeconds] {
            if (auto self = weakSelf.lock()) {
                self->expire(weakOperation, seconds);
            }
        });
}

bool AuthManagerCore::stillWaiting(const OperationPtr& operation) const {
    std::lock_guard lock(mutex_);
    return !operation->ended && roundTrip_ == operation && isWaiting(currentState_);
}

void AuthManagerCore::walletNotOpened(const OperationPtr& operation, WalletOpening opening,
                                      const std::string& reason) {
    // Only the round trip that was handed off ends, while it still waits: one the user has
    // come back to, or a newer one, is not the opener's to end.
    if (opening == WalletOpening::opened || !stillWaiting(operation)) {
        return;
    }
    if (opening == WalletOpening::openerNotStarted) {
        // The system could not run its opener: the request stays in the journal, to be resumed.
        finish(
            operation, Error(TarloError::unknown, reason),
            OperationEnding{.call = true, .cutRequests = false, .roundTrip = RoundTripEnd::closed});
        return;
    }
    // No wallet and no way to its install page: nobody will ever decide on the request, so
    // nothing is left to resume either.
    if (finish(operation, Error(TarloError::needInstallWallet, reason),
               OperationEnding{.call = true,
                               .cutRequests = false,
                               .roundTrip = RoundTripEnd::closed,
                               .settled = true})) {
        collaborators_.app.log(LogLevel::warning, "the wallet could not be opened: " + reason);
    }
}

void AuthManagerCore::setPendingJournal(bool enabled) {
    std::lock_guard lock(mutex_);
    journalEnabled_ = enabled;
}

bool AuthManagerCore::pendingJournal() const {
    std::lock_guard lock(mutex_);
    return journalEnabled_;
}

std::shared_ptr<PendingJournal> AuthManagerCore::journalRoundTrip(App2AppAuthType type,
                                                                  const std::string& requestId,
                                                                  double expiresIn,
                                                                  const std::string& redirectURI) {
    auto& app = collaborators_.app;
    auto bundleId = bundleIdentifier();
    auto clientId = app.clientId();
    if (!bundleId || !clientId) {
        app.log(LogLevel::warning,
                "the round trip is not kept in the journal: no bundle identifier names it");
        return nullptr;
    }
    std::unique_ptr<PendingJournal> journal;
    std::string error;
    switch (PendingJournal::claim(*bundleId, &journal, &error)) {
        case PendingJournal::Claim::claimed:
            break;
        case PendingJournal::Claim::busy:
            app.log(LogLevel::warning,
                    "the round trip is not kept in the journal: another process or manager "
                    "holds the journal of the bundle");
            return nullptr;
        case PendingJournal::Claim::failed:
            app.log(LogLevel::warning, "the round trip is not kept in the journal: " + error);
            return nullptr;
    }
    PendingEntry entry;
    entry.bundleId = *bundleId;
    entry.requestId = requestId;
    entry.kind = type;
    entry.clientId = *clientId;
    entry.redirectURI = redirectURI;
    entry.createdAt = static_cast<std::int64_t>(std::time(nullptr));
    entry.expiresIn = std::isfinite(expiresIn) && expiresIn > 0 ? expiresIn : 0;
    if (!journal->write(entry, &error)) {
        app.log(LogLevel::warning, "the round trip is not kept in the journal: " + error);
        return nullptr;
    }
    return journal;
}

void AuthManagerCore::closeJournal(std::shared_ptr<PendingJournal> journal, bool keepEntry) const {
    std::string error;
    if (!keepEntry && !journal->remove(&error)) {
        collaborators_.app.log(LogLevel::warning,
                               "the ended round trip stays in the journal: " + error);
    }
    journal.reset();  // the lock ends with the last holder
}

void AuthManagerCore::resumePendingRoundTrip(
    std::function<CompletionHandler(App2AppAuthType)> hostCompletionFor, RoundTripOptions options) {
    auto completionFor = [this, &hostCompletionFor](App2AppAuthType type) {
        return routed(hostCompletionFor(type));
    };
    options.progress = routed(std::move(options.progress));
    auto fail = [&](Error error) { completionFor(App2AppAuthType::auth)(std::move(error)); };
    auto clientId = collaborators_.app.clientId();
    if (!clientId) {
        fail(Error(TarloError::illegalState, kNoClientId));
        return;
    }
    auto bundleId = bundleIdentifier();
    if (!bundleId) {
        fail(Error(TarloError::illegalState,
                   "no bundle identifier is configured: the journal is kept per bundle"));
        return;
    }
    std::unique_ptr<PendingJournal> claimed;
    std::string error;
    switch (PendingJournal::claim(*bundleId, &claimed, &error)) {
        case PendingJournal::Claim::claimed:
            break;
        case PendingJournal::Claim::busy:
            fail(Error(TarloError::illegalState,
                       "the pending round trip of " + *bundleId +
                           " is in the hands of another process or manager"));
            return;
        case PendingJournal::Claim::failed:
            fail(Error(TarloError::unknown,
                       "the journal of pending round trips cannot be used: " + error));
            return;
    }
    std::shared_ptr<PendingJournal> journal = std::move(claimed);
    PendingEntry entry;
    switch (journal->read(&entry, &error)) {
        case PendingJournal::Read::ok:
            break;
        case PendingJournal::Read::missing:
            fail(Error(TarloError::illegalState, "no round trip of " + *bundleId + " is pending"));
            return;
        case PendingJournal::Read::unreadable:
            fail(Error(TarloError::unknown,
                       "the journal of pending round trips cannot be read: " + error));
            return;
    }
    if (entry.clientId != *clientId) {
        fail(Error(TarloError::illegalState, "the pending round trip of " + *bundleId +
                                                 " belongs to another client id (" +
                                                 entry.clientId + ")"));
        return;
    }
    if (entry.expiredAt(static_cast<std::int64_t>(std::time(nullptr)))) {
        closeJournal(std::move(journal), false);
        fail(Error(TarloError::timedOut,
                   "the pending round trip expired: the wallet service kept it for " +
                       std::to_string(static_cast<long long>(entry.expiresIn)) + " s"));
        return;
    }
    auto operation = std::make_shared<Operation>();
    operation->completion = std::make_shared<const CompletionHandler>(completionFor(entry.kind));
    operation->roundTrip = true;
    operation->type = entry.kind;
    operation->phase = Operation::Phase::waiting;
    operation->options = std::move(options);
    // A round trip that waits again after the resume is bounded as one that was just handed
    // off would be, when its options ask for it: by their deadline, or by what is left of the
    // registration's lifetime.
    std::optional<double> seconds;
    if (operation->options.deadline) {
        seconds = operation->options.deadline->count();
    } else if (operation->options.deadlineFromExpiresIn && entry.expiresIn > 0) {
        seconds = std::max(0.0, static_cast<double>(entry.createdAt) + entry.expiresIn -
                                    static_cast<double>(std::time(nullptr)));
    }
    if (seconds) {
        operation->deadlineSeconds = *seconds;
        operation->deadlineAt = DeadlineTimer::Clock::now() +
                                std::chrono::duration_cast<DeadlineTimer::Clock::duration>(
                                    std::chrono::duration<double>(std::min(*seconds, 1e9)));
    }
    {
        std::unique_lock lock(mutex_);
        if (roundTrip_ && !roundTrip_->ended) {
            lock.unlock();
            (*operation->completion)(
                Error(TarloError::illegalState, "a round trip of this manager is under way"));
            return;
        }
        operation->journal = std::move(journal);
        roundTrip_ = operation;
        underWay_.push_back(operation);
        completion_ = operation->completion;
        requestId_ = entry.requestId;
        currentState_ = entry.kind == App2AppAuthType::auth ? AuthManagerState::requestLogin
                                                            : AuthManagerState::requestSign;
    }
    collaborators_.app.log(LogLevel::info, "resuming the pending round trip of " + *bundleId);
    runResult(operation, operation->completion);
}

void AuthManagerCore::addObserverLocked() {
    if (observing_ || released_) {
        return;
    }
    observing_ = true;
    // Only a weak reference: a callback never keeps a dropped manager's core alive, and one
    // that finds it gone or released does nothing.
    std::weak_ptr<AuthManagerCore> weak = weak_from_this();
    collaborators_.notifications.addObserver(this, platform::applicationDidBecomeActiveNotification,
                                             [weak] {
                                                 auto self = weak.lock();
                                                 if (!self || !self->enterCallback()) {
                                                     return;
                                                 }
                                                 struct Leave {
                                                     AuthManagerCore& core;
                                                     ~Leave() { core.leaveCallback(); }
                                                 } leave{*self};
                                                 self->becameActive();
                                             });
}

bool AuthManagerCore::enterCallback() {
    std::lock_guard lock(callbackMutex_);
    if (released_) {
        return false;
    }
    callbacksRunning_.push_back(std::this_thread::get_id());
    return true;
}

void AuthManagerCore::leaveCallback() {
    {
        std::lock_guard lock(callbackMutex_);
        callbacksRunning_.erase(std::find(callbacksRunning_.begin(), callbacksRunning_.end(),
                                          std::this_thread::get_id()));
    }
    callbacksDone_.notify_all();
}

void AuthManagerCore::removeObserverLocked() {
    if (!observing_) {
        return;
    }
    observing_ = false;
    collaborators_.notifications.removeObserver(
        this, platform::applicationDidBecomeActiveNotification,
        platform::NotificationCenter::RunningCallbacks::doNotWaitFor);
}

void AuthManagerCore::release() {
    {
        // No callback starts from now on; those under way on other threads run to their end
        // first (they hold no lock of the library while host code runs, so they can).
        std::unique_lock lock(callbackMutex_);
        released_ = true;
        const auto self = std::this_thread::get_id();
        callbacksDone_.wait(lock, [&] {
            return std::all_of(callbacksRunning_.begin(), callbacksRunning_.end(),
                               [&](auto id) { return id == self; });
        });
    }
    std::lock_guard lock(observerMutex_);
    observing_ = false;
    collaborators_.notifications.removeObserver(
        this, platform::applicationDidBecomeActiveNotification,
        platform::NotificationCenter::RunningCallbacks::doNotWaitFor);
}

void AuthManagerCore::requestAuthResult(CompletionHandler completion) {
    runResult(nullptr, std::make_shared<const CompletionHandler>(routed(std::move(completion))));
}

void AuthManagerCore::runResult(OperationPtr operation, SharedCompletion completion) {
    std::optional<std::string> requestId;
    std::optional<DeadlineTimer::Id> timer;
    std::optional<EndWork> takenOver;
    {
        std::lock_guard lock(mutex_);
        if (operation && operation->ended) {
            return;  // the round trip ended while its return was being delivered
        }
        if (!operation && roundTrip_ && !roundTrip_->ended &&
            roundTrip_->phase == Operation::Phase::waiting) {
            // The host asks for the outcome itself while a round trip waits for the user: that
            // ends the waiting, and with it the round trip, its deadline and its hold on the
            // journal, which this request takes over. Its completion is not called (the host's
            // is), except that a one-shot form's is resolved with the same outcome.
            const OperationPtr waiting = roundTrip_;
            operation = std::make_shared<Operation>();
            // It is the manager's round trip from now on, of the waiting one's kind: a newer
            // round trip lets it finish (a confirmed login still exchanges its code) and keeps
            // its own state when it ends.
            operation->roundTrip = true;
            operation->hostAsked = true;
            operation->type = waiting->type;
            operation->loginResult = waiting->type == App2AppAuthType::auth;
            if (waiting->options.endsWhenReplaced) {
                operation->completion = std::make_shared<const CompletionHandler>(
                    [host = completion, own = waiting->completion](Result<ResultDictionary> r) {
                        (*host)(copyOf(r));
                        (*own)(std::move(r));
                    });
            } else {
                operation->completion = completion;
            }
            operation->options.progress = waiting->options.progress;
            operation->journal = std::move(waiting->journal);
            roundTrip_ = operation;
            underWay_.push_back(operation);
            takenOver = endLocked(waiting, Error(TarloError::userCanceled), {.call = false});
        }
        // The state moves on before the client id is checked: a result asked for without a
        // client id still leaves the waiting state, so a later return event finds nothing to
        // resume and the failure below is the round trip's only outcome. Any state other than a
        // waiting login counts as signing, as a host's own call with nothing waiting does.
        currentState_ = currentState_ == AuthManagerState::requestLogin
                            ? AuthManagerState::requestLoginResult
                            : AuthManagerState::requestSignResult;
        requestId = requestId_;
        if (operation) {
            // The user is back: the deadline stops (it runs on should the round trip wait again).
            std::swap(timer, operation->timer);
            operation->phase = Operation::Phase::result;
        }
    }
    if (takenOver) {
        completeEnd(std::move(*takenOver));
    }
    if (timer) {
        collaborators_.deadlines.cancel(*timer);
    }
    auto clientId = collaborators_.app.clientId();
    if (!clientId) {
        Error error(TarloError::illegalState, kNoClientId);
        if (operation) {
            finish(operation, std::move(error));
        } else {
            (*completion)(std::move(error));
        }
        return;
    }
    auto provider = makeProvider();
    if (!requestId) {
        return;  // nothing was registered: nothing is sent and the completion is not called
    }
    if (!operation) {
        operation = beginOperation(std::move(completion));
    }
    reportProgress(operation, RoundTripProgress::askingForResult);
    auto task = provider->requestAuthResult(
        std::move(*requestId), *clientId,
        [self = shared_from_this(), operation, clientId = *clientId](
            Result<AuthResultReponse> answer) { self->handleResult(operation, answer, clientId); });
    track(operation, std::move(task));
}

void AuthManagerCore::endRoundTrip(std::unique_lock<std::mutex>& lock, const Operation* operation,
                                   RoundTripEnd end) {
    bool removesObserver = false;
    switch (end) {
        case RoundTripEnd::untouched:
            break;
        case RoundTripEnd::failedBeforeHandOff:
            // Only this round trip's own completion is cleared: a later round trip keeps its
            // own. It is cleared before the caller hears of the failure, so a round trip the
            // caller starts from inside its completion keeps its own too.
            if (operation != nullptr && completion_ == operation->completion) {
                completion_.reset();
            }
            break;
        case RoundTripEnd::leftWaiting:
            if (operation != nullptr && operation->roundTrip && roundTrip_.get() != operation) {
                break;  // replaced while asking for its result: the newer one's state stays
            }
            currentState_ = AuthManagerState::none;
            removesObserver = true;
            break;
        case RoundTripEnd::closed:
            if (operation != nullptr && roundTrip_.get() == operation) {
                currentState_ = AuthManagerState::none;
                if (completion_ == operation->completion) {
                    completion_.reset();
                }
                removesObserver = true;
            }
            break;
    }
    if (!removesObserver) {
        lock.unlock();
        return;
    }
    std::lock_guard observerLock(observerMutex_);
    lock.unlock();
    removeObserverLocked();
}

namespace {

/// Whether the wallet service has decided: a status that is not final (the wallet has not
/// answered yet) leaves the round trip to be asked about again.
bool isFinal(AuthResultStatus status) {
    return status == AuthResultStatus::confirm || status == AuthResultStatus::unknown;
}

/// Whether a failed code exchange is the wallet service's refusal (a client error), not a
/// failure that may pass (no connection, a server error, an unreadable answer).
bool isRefusal(const Error& error) {
    const auto status = error.httpStatus();
    return status && *status >= 400 && *status < 500;
}

}  // namespace

void AuthManagerCore::handleResult(const OperationPtr& operation,
                                   const Result<AuthResultReponse>& result,
                                   const std::string& clientId) {
    bool loginResult = false;
    {
        std::lock_guard lock(mutex_);
        if (operation->ended) {
            return;  // cancelled, expired or replaced: the answer is dropped
        }
        // Login or signing is read from the state when the answer arrives, not when the request
        // left: the answer alone does not say which round trip it belongs to. A round trip
        // replaced meanwhile kept what the state said then.
        loginResult =
            operation->loginResult.value_or(currentState_ == AuthManagerState::requestLoginResult);
    }
    // The state is none before the completion runs, so a round trip the completion starts
    // keeps its own state.
    const OperationEnding handled{.roundTrip = RoundTripEnd::leftWaiting};
    OperationEnding settled = handled;
    settled.settled = true;
    if (!result.ok()) {
        const auto* apiError = result.error().apiError();
        if (apiError != nullptr && apiError->member() == APIError::Member::httpError &&
            apiError->status() == 404) {
            // The wallet's user cancelled, or the service no longer knows the request.
            finish(operation, Error(TarloError::userCanceled, result.error()), settled);
        } else {
            finish(operation, hostError(result.error()), handled);
        }
        return;
    }
    const auto& record = result.value();
    if (!isFinal(record.status()) && operation->roundTrip && !operation->hostAsked) {
        waitAgain(operation, record);
        return;
    }
    if (record.status() == AuthResultStatus::confirm && loginResult) {
        if (record.result()) {
            exchangeCode(operation, *record.result(), clientId);
        } else {
            // A confirmed login without an authorization code has nothing to exchange.
            finish(
                operation,
                Error(TarloError::unknown, "the login was confirmed without an authorization code"),
                settled);
        }
        return;
    }
    finish(operation, success(record), isFinal(record.status()) ? settled : handled);
}

void AuthManagerCore::waitAgain(const OperationPtr& operation, const AuthResultReponse& record) {
    bool waitsAgain = false;
    {
        std::unique_lock lock(mutex_);
        if (operation->ended) {
            return;
        }
        waitsAgain =
            roundTrip_ == operation && (currentState_ == AuthManagerState::requestLoginResult ||
                                        currentState_ == AuthManagerState::requestSignResult);
        if (waitsAgain) {
            // A return before the wallet's decision reached the service (or a stray address):
            // the round trip waits for the user's return again, its deadline running on from
            // the registration, its journal entry kept.
            operation->phase = Operation::Phase::waiting;
            currentState_ = operation->type == App2AppAuthType::auth
                                ? AuthManagerState::requestLogin
                                : AuthManagerState::requestSign;
            scheduleDeadlineLocked(operation);
            std::lock_guard observerLock(observerMutex_);
            lock.unlock();
            addObserverLocked();
        }
    }
    if (waitsAgain) {
        collaborators_.app.log(LogLevel::info,
                               "the wallet has not decided yet (status " +
                                   std::string(rawValue(record.status())) +
                                   "): the round trip waits for the user's return again");
        // The completion hears of the record as of a became-active event: the round trip goes
        // on, and the host may ask again.
        interim(operation, success(record));
        return;
    }
    // The manager has moved on (a newer round trip, an account request): the record is the
    // round trip's outcome.
    finish(operation, success(record), OperationEnding{.roundTrip = RoundTripEnd::leftWaiting});
}

void AuthManagerCore::exchangeCode(const OperationPtr& operation, std::string code,
                                   std::string clientId) {
    auto provider = makeProvider();
    TokenStoreKey key{clientId, bundleIdentifier().value_or("")};
    {
        std::unique_lock lock(mutex_);
        endRoundTrip(lock, operation.get(), RoundTripEnd::leftWaiting);
    }
    reportProgress(operation, RoundTripProgress::exchangingCode);
    auto task = provider->requestAuthToken(
        std::move(code), std::move(clientId),
        [self = shared_from_this(), operation,
         key = std::move(key)](Result<TarloAuthToken> answer) {
            if (!answer.ok()) {
                // The APIError itself.
                self->finish(operation, answer.error(),
                             OperationEnding{.settled = isRefusal(answer.error())});
                return;
            }
            // The token is kept only by the operation's own end: a cancelled login stores none.
            const auto& token = answer.value();
            std::optional<SessionWrite> write;
            self->finish(
                operation, success(token), OperationEnding{.settled = true},
                [&] {
                    self->authToken_ = token;
                    self->sessionKey_ = key;
                    self->issuedAt_ = StoredSession::Clock::now();
                    write = self->sessionWriteLocked();
                },
                [&] {
                    // A failure of the store is logged, never the login's.
                    self->persistence_->write(std::move(*write));
                });
        });
    track(operation, std::move(task));
}

void AuthManagerCore::requestUserInfo(CompletionHandler completion) {
    completion = routed(std::move(completion));
    auto token = collaborators_.accountToken();
    if (!token) {
        completion(Error(TarloError::illegalState, "no user is logged in (no token is held)"));
        return;
    }
    fetchUserInfo(beginOperation(std::make_shared<const CompletionHandler>(std::move(completion))),
                  std::move(*token));
}

void AuthManagerCore::requestUserInfo(CompletionHandler completion, TarloAuthToken token) {
    fetchUserInfo(beginOperation(std::make_shared<const CompletionHandler>(std::move(completion))),
                  std::move(token));
}

void AuthManagerCore::fetchUserInfo(const OperationPtr& operation, TarloAuthToken token) {
    auto provider = makeProvider();
    std::optional<EndWork> abandoned;
    {
        // An account request ends the waiting of any round trip: a later return event no longer
        // resumes it. A round trip waiting for the user ends with it, its deadline and its hold
        // on the journal (the entry stays for a later resume); its completion is not called,
        // but a one-shot form's is resolved.
        std::unique_lock lock(mutex_);
        if (roundTrip_ && !roundTrip_->ended && roundTrip_->phase == Operation::Phase::waiting) {
            abandoned =
                endLocked(roundTrip_,
                          Error(TarloError::userCanceled,
                                "the wait for the wallet was ended by a request for the account"),
                          OperationEnding{.call = roundTrip_->options.endsWhenReplaced});
        }
        endRoundTrip(lock, operation.get(), RoundTripEnd::leftWaiting);
    }
    if (abandoned) {
        completeEnd(std::move(*abandoned));
    }
    std::string accessToken = token.accessToken();
    auto task = provider->requestUserInfo(
        std::move(accessToken),
        [self = shared_from_this(), operation, token = std::move(token)](Result<TarloUser> answer) {
            if (!answer.ok()) {
                self->finish(operation, hostError(answer.error()));
                return;
            }
            const auto& user = answer.value();
            std::optional<SessionWrite> write;
            self->finish(
                operation, success(user), {},
                [&] {
                    self->currentUser_ = user;
                    self->currentUser_->setAccessTokenInfo(token);
                    // The account is kept with the token it was read with, and only then.
                    if (self->sessionKey_ && self->authToken_ == token) {
                        write = self->sessionWriteLocked();
                    }
                },
                [&] {
                    if (write) {
                        self->persistence_->write(std::move(*write));
                    }
                });
        });
    track(operation, std::move(task));
}

std::string AuthManagerCore::redirectURI(const TarloApp& app, const platform::Bundle* bundle) {
    return redirectURIText(app, bundle);
}

std::optional<platform::URL> AuthManagerCore::redirectAddress() const {
    return detail::redirectAddress(collaborators_.app, collaborators_.mainBundle().get());
}

std::string AuthManagerCore::redirectAddressFault() const {
    auto clientId = collaborators_.app.clientId();
    if (!clientId) {
        return kNoClientId;
    }
    if (!formsRedirectScheme(*clientId)) {
        return "the client id cannot form the redirect URI's scheme";
    }
    // The scheme is sound: the host, the bundle identifier, is not (a line break or a space).
    return "the bundle identifier cannot be the redirect URI's host";
}

bool AuthManagerCore::openURL(const platform::URL& url, bool onlyWhileWaiting) {
    auto redirect = redirectAddress();
    if (!redirect || !detail::isReturnAddress(url, *redirect)) {
        return false;
    }
    SharedCompletion completion;
    OperationPtr operation;
    {
        std::lock_guard lock(mutex_);
        if (!onlyWhileWaiting || isWaiting(currentState_)) {
            completion = completion_;
            // The round trip under way goes on; a finished one's completion (the legacy entry
            // point resumes whenever one is stored) gets a result request of its own.
            if (completion && roundTrip_ && !roundTrip_->ended &&
                roundTrip_->completion == completion) {
                operation = roundTrip_;
            }
        }
    }
    if (completion) {
        runResult(std::move(operation), std::move(completion));
    }
    return true;
}

void AuthManagerCore::becameActive() {
    OperationPtr operation;
    {
        std::lock_guard lock(mutex_);
        if (!isWaiting(currentState_) || !completion_ || !roundTrip_ || roundTrip_->ended ||
            roundTrip_->completion != completion_) {
            return;
        }
        operation = roundTrip_;
    }
    interim(operation, Error(TarloError::userCanceled,
                             "the host became active before the wallet sent the user back"));
}

std::optional<std::string> AuthManagerCore::bundleIdentifier() const {
    auto bundle = collaborators_.mainBundle();
    return bundle ? bundle->bundleIdentifier() : std::nullopt;
}

std::optional<TokenStoreKey> AuthManagerCore::configuredKey() const {
    // An empty client id names no entry, as no client id does (writes skip it the same way).
    auto clientId = collaborators_.app.clientId();
    if (!clientId || clientId->empty()) {
        return std::nullopt;
    }
    return TokenStoreKey{std::move(*clientId), bundleIdentifier().value_or("")};
}

SessionWrite AuthManagerCore::sessionWriteLocked() {
    SessionWrite write{++storeGeneration_, *sessionKey_, std::nullopt};
    std::optional<TarloUser> account;
    // The account goes with the token only when it was read with that token.
    if (currentUser_ && currentUser_->accessTokenInfo() &&
        *currentUser_->accessTokenInfo() == *authToken_) {
        account = currentUser_;
    }
    write.session.emplace(*authToken_, issuedAt_, std::move(account));
    return write;
}

void AuthManagerCore::restoreSession(RestoreCompletion completion) {
    completion = routed(std::move(completion));
    auto key = configuredKey();
    if (!key) {
        completion(TokenStoreError(TokenStoreErrorCode::notConfigured,
                                   "no client id is configured: configure the library first"));
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = storeGeneration_;
    }
    persistence_->load(
        *key, generation,
        [weak = weak_from_this(), key = *key, generation,
         completion = std::move(completion)](TokenStoreResult<StoredSession> loaded) {
            if (!loaded.ok()) {
                completion(std::move(loaded));
                return;
            }
            if (loaded.value().isExpired()) {
                completion(TokenStoreError(TokenStoreErrorCode::expired,
                                           "the stored login of client id " + key.clientId +
                                               " has expired: log in again"));
                return;
            }
            auto self = weak.lock();
            auto failure =
                self ? self->adoptRestored(loaded.value(), key, generation)
                     : TokenStoreError(TokenStoreErrorCode::superseded, "the manager was released");
            if (failure) {
                completion(std::move(*failure));
                return;
            }
            completion(std::move(loaded));
        });
}

std::optional<TokenStoreError> AuthManagerCore::adoptRestored(const StoredSession& session,
                                                              const TokenStoreKey& key,
                                                              std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (storeGeneration_ != generation) {
        return TokenStoreError(TokenStoreErrorCode::superseded,
                               "a login or log-out came before the stored login was read");
    }
    authToken_ = session.token();
    currentUser_ = session.account();
    if (currentUser_) {
        currentUser_->setAccessTokenInfo(session.token());
    }
    sessionKey_ = key;
    issuedAt_ = session.issuedAt();
    return std::nullopt;
}

}  // namespace tarlo::detail
