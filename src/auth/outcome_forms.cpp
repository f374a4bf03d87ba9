// The outcome forms of the auth manager: each round trip ends with exactly one RoundTripOutcome,
// made on top of the manager's result-form completions.
#include <atomic>
#include <future>
#include <utility>

#include "auth/auth_manager_core.h"
#include "auth/sign_token.h"
#include "tarlo/auth/auth_manager.h"

namespace tarlo {

namespace {

/// Hands one round trip's outcome to the host exactly once, and its progress until then. The
/// core never calls progress at the same time as the end, so `delivered_` is all it takes to
/// keep progress from following the outcome. An outcome never delivered (the manager was
/// destroyed with the round trip under way) is delivered when the last reference goes, through
/// the manager's completion executor like every other outcome (`onFallback`).
class OutcomeDelivery {
public:
    OutcomeDelivery(OutcomeHandler onOutcome, ProgressHandler onProgress, bool login,
                    OutcomeHandler onFallback)
        : onOutcome_(std::move(onOutcome)),
          onProgress_(std::move(onProgress)),
          onFallback_(std::move(onFallback)),
          fallback_(RoundTripOutcome::ofError(
              Error(TarloError::userCanceled, "the manager was destroyed before the end"))) {
        setLogin(login);
    }
    ~OutcomeDelivery() {
        if (!delivered_.exchange(true) && onFallback_) {
            onFallback_(std::move(fallback_));
        }
    }
    OutcomeDelivery(const OutcomeDelivery&) = delete;
    OutcomeDelivery& operator=(const OutcomeDelivery&) = delete;

    /// Which kind of round trip it is, once known (a resume learns it from the journal).
    void setLogin(bool login) {
        login_ = login;
        fallback_ = outcomeOf(*fallback_.error());
    }

    /// The first end of the round trip claims the delivery; a later one (a legacy return that
    /// resumes the finished round trip's completion again) finds it claimed.
    bool claim() { return !claimed_.exchange(true); }
    /// What the host gets should the rest of the work (the account read) never end.
    void setFallback(RoundTripOutcome outcome) { fallback_ = std::move(outcome); }

    void progress(RoundTripProgress step) {
        if (!delivered_.load() && onProgress_) {
            onProgress_(step);
        }
    }
    void deliver(RoundTripOutcome outcome) {
        if (!delivered_.exchange(true) && onOutcome_) {
            onOutcome_(std::move(outcome));
        }
    }
    /// The outcome of a round trip of this kind from its result-form value.
    RoundTripOutcome outcomeOf(const Result<ResultDictionary>& result) const {
        return login_ ? RoundTripOutcome::ofLogIn(result) : RoundTripOutcome::ofSigning(result);
    }

private:
    OutcomeHandler onOutcome_;
    ProgressHandler onProgress_;
    OutcomeHandler onFallback_;
    bool login_ = false;
    RoundTripOutcome fallback_;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> delivered_{false};
};

using Delivery = std::shared_ptr<OutcomeDelivery>;

/// The delivery of one round trip of `core`'s manager.
Delivery makeDelivery(detail::AuthManagerCore& core, OutcomeHandler onOutcome,
                      ProgressHandler onProgress, bool login) {
    auto onFallback = core.routed(onOutcome);
    return std::make_shared<OutcomeDelivery>(std::move(onOutcome), std::move(onProgress), login,
                                             std::move(onFallback));
}

/// The result-form completion of the round trip: its end becomes the outcome; a login that asked
/// for the account reads it with the new token first.
CompletionHandler endOf(const Delivery& delivery, bool readAccount,
                        std::weak_ptr<detail::AuthManagerCore> weakCore) {
    return [delivery, readAccount, weakCore](Result<ResultDictionary> result) {
        if (!delivery->claim()) {
            return;
        }
        auto outcome = delivery->outcomeOf(result);
        if (!readAccount || outcome.kind() != OutcomeKind::loggedIn) {
            delivery->deliver(std::move(outcome));
            return;
        }
        auto core = weakCore.lock();
        if (!core) {
            delivery->deliver(outcome.withAccountRead(
                Error(TarloError::userCanceled, "the manager was destroyed before the account")));
            return;
        }
        delivery->setFallback(outcome.withAccountRead(
            Error(TarloError::userCanceled, "the manager was destroyed before the account")));
        delivery->progress(RoundTripProgress::readingAccount);
        auto token = *outcome.token();
        core->requestUserInfo(
            [delivery, outcome = std::move(outcome)](Result<ResultDictionary> account) {
                delivery->deliver(outcome.withAccountRead(account));
            },
            std::move(token));
    };
}

detail::RoundTripOptions roundTripOptions(const Delivery& delivery, const OutcomeOptions& options) {
    detail::RoundTripOptions result;
    // A return without an answer is progress (which takes the completion's place for it); the
    // outcome waits for the end, whatever ends the round trip.
    result.interimObserver = [](const Error&) {};
    result.progress = [delivery](RoundTripProgress step) { delivery->progress(step); };
    result.endsWhenReplaced = true;
    result.deadline = options.deadline;
    result.deadlineFromExpiresIn = true;
    return result;
}

/// A handler that resolves a future, and the future.
std::pair<OutcomeHandler, std::future<RoundTripOutcome>> outcomePromise() {
    auto promise = std::make_shared<std::promise<RoundTripOutcome>>();
    auto future = promise->get_future();
    return {[promise](RoundTripOutcome outcome) { promise->set_value(std::move(outcome)); },
            std::move(future)};
}

}  // namespace

void AuthManager::logInForOutcome(OutcomeHandler onOutcome, OutcomeOptions options) {
    auto delivery = makeDelivery(*core_, std::move(onOutcome), options.onProgress, true);
    auto roundTrip = roundTripOptions(delivery, options);
    core_->logIn(endOf(delivery, options.readAccount, core_), std::move(roundTrip));
}

void AuthManager::signForOutcome(std::string query, OutcomeHandler onOutcome,
                                 OutcomeOptions options) {
    auto delivery = makeDelivery(*core_, std::move(onOutcome), options.onProgress, false);
    auto roundTrip = roundTripOptions(delivery, options);
    core_->sign(std::move(query), endOf(delivery, false, core_), std::move(roundTrip));
}

void AuthManager::signForOutcome(std::string address,
                                 const std::vector<std::shared_ptr<HashData>>& items,
                                 OutcomeHandler onOutcome, OutcomeOptions options) {
    auto delivery = makeDelivery(*core_, std::move(onOutcome), options.onProgress, false);
    auto completion = endOf(delivery, false, core_);
    if (auto token = detail::signToken(std::move(address), items, core_->routed(completion))) {
        core_->sign(std::move(*token), std::move(completion), roundTripOptions(delivery, options));
    }
}

void AuthManager::resumeForOutcome(OutcomeHandler onOutcome, OutcomeOptions options) {
    auto delivery = makeDelivery(*core_, std::move(onOutcome), options.onProgress, true);
    auto roundTrip = roundTripOptions(delivery, options);
    core_->resumePendingRoundTrip(
        [delivery, readAccount = options.readAccount,
         weakCore = std::weak_ptr(core_)](App2AppAuthType kind) {
            delivery->setLogin(kind == App2AppAuthType::auth);
            return endOf(delivery, readAccount && kind == App2AppAuthType::auth, weakCore);
        },
        std::move(roundTrip));
}

void AuthManager::restoreForOutcome(OutcomeHandler onOutcome) {
    auto delivery = makeDelivery(*core_, std::move(onOutcome), nullptr, true);
    core_->restoreSession([delivery](TokenStoreResult<StoredSession> restored) {
        delivery->deliver(RoundTripOutcome::ofRestore(restored));
    });
}

std::future<RoundTripOutcome> AuthManager::logInOutcome(OutcomeOptions options) {
    auto [handler, future] = outcomePromise();
    logInForOutcome(std::move(handler), std::move(options));
    return std::move(future);
}

std::future<RoundTripOutcome> AuthManager::signOutcome(std::string query, OutcomeOptions options) {
    auto [handler, future] = outcomePromise();
    signForOutcome(std::move(query), std::move(handler), std::move(options));
    return std::move(future);
}

std::future<RoundTripOutcome> AuthManager::signOutcome(
    std::string address, const std::vector<std::shared_ptr<HashData>>& items,
    OutcomeOptions options) {
    auto [handler, future] = outcomePromise();
    signForOutcome(std::move(address), items, std::move(handler), std::move(options));
    return std::move(future);
}

std::future<RoundTripOutcome> AuthManager::resumeOutcome(OutcomeOptions options) {
    auto [handler, future] = outcomePromise();
    resumeForOutcome(std::move(handler), std::move(options));
    return std::move(future);
}

std::future<RoundTripOutcome> AuthManager::restoreOutcome() {
    auto [handler, future] = outcomePromise();
    restoreForOutcome(std::move(handler));
    return std::move(future);
}

}  // namespace tarlo
