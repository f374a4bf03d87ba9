// The state of a wallet service emulator, shared by the files that serve it: the server's
// lifecycle and dispatch (wallet_service_emulator.cpp), the service's decisions
// (service_decisions.cpp) and the control API (control_api.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_answer.h"
#include "httplib_config.h"
#include "service_protocol.h"
#include "wallet_service_emulator.h"

namespace tarlo::emulator {

namespace detail {

using Clock = std::chrono::steady_clock;

// The expiry uses the steady clock, so wall-clock changes neither expire nor extend a request.
struct RequestState {
    RegisteredRequest info;
    Clock::time_point expiresAt;
};

// Ties an access token to the client and the registered request it was issued for.
struct TokenGrant {
    std::string clientId;
    std::string requestId;
};

}  // namespace detail

using detail::Answer;
using detail::Clock;
using detail::RequestState;
using detail::ServiceCall;
using detail::Target;
using detail::TokenGrant;

// Two locks: lifecycleMutex_ guards server_, listener_, port_ and tls_, and mutex_ guards the
// service state, records and faults. start() takes mutex_ while holding lifecycleMutex_, so that
// is the order to nest them. Both counters are atomics and are read without either lock.
class WalletServiceEmulator::Impl {
public:
    // Stopping here joins the listener before the members its threads use are destroyed.
    ~Impl() { stop(); }

    bool start(const EmulatorOptions& options);
    void stop();
    // Takes lifecycleMutex_, so this waits while a start() or stop() is in progress.
    int port() const {
        std::lock_guard lock(lifecycleMutex_);
        return port_;
    }
    std::string baseURL() const {
        std::lock_guard lock(lifecycleMutex_);
        if (port_ == 0) {
            return {};
        }
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    }
    // port_ is nonzero only between a successful start() and stop().
    bool running() const { return port() != 0; }

    bool decide(const std::string& requestId, Decision decision);
    void setAutoDecision(Decision decision) {
        std::lock_guard lock(mutex_);
        autoDecision_ = decision;
    }
    void setExpiresIn(double seconds) {
        std::lock_guard lock(mutex_);
        expiresIn_ = seconds;
    }
    std::vector<RegisteredRequest> registeredRequests() const;
    std::optional<RegisteredRequest> request(const std::string& requestId) const;
    std::optional<RegisteredRequest> lastRequest() const;
    void setUserInfo(const std::string& clientId, UserInfo info) {
        std::lock_guard lock(mutex_);
        userInfos_[clientId] = std::move(info);
    }
    // Returns a copy taken under the lock, so callers get a snapshot that later requests do not
    // change.
    std::vector<RecordedRequest> recordedRequests() const {
        std::lock_guard lock(mutex_);
        return {records_.begin(), records_.end()};
    }
    std::vector<std::string> violations() const {
        std::lock_guard lock(mutex_);
        return {violations_.begin(), violations_.end()};
    }
    void clearRecords() {
        std::lock_guard lock(mutex_);
        records_.clear();
        violations_.clear();
    }
    std::size_t connectionCount() const { return acceptedConnections_.load(); }
    std::size_t hangUps() const { return hangUps_.load(); }
    // Replacing a fault also replaces its remaining times count.
    void setFault(Endpoint endpoint, Fault fault) {
        std::lock_guard lock(mutex_);
        faults_[endpoint] = std::move(fault);
    }
    void clearFaults() {
        std::lock_guard lock(mutex_);
        faults_.clear();
    }

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    void handleService(const httplib::Request& request, const Target& target,
                       httplib::Response& response);
    std::string checkProtocol(const httplib::Request& request, const Target& target,
                              ServiceCall* call);
    void record(RecordedRequest request);
    void recordViolation(std::string violation);
    std::optional<Fault> takeFault(Endpoint endpoint);
    void waitUnlessStopping(int milliseconds);
    /// Waits like waitUnlessStopping, and ends early when the client closes the connection;
    /// returns whether it did.
    bool waitUnlessStoppingOrHungUp(int milliseconds, const httplib::Request& request);
    Answer act(const ServiceCall& call);
    Answer prepare(const ServiceCall& call);
    Answer result(const ServiceCall& call);
    Answer token(const ServiceCall& call);
    Answer userinfo(const ServiceCall& call);
    Answer control(const httplib::Request& request, const Target& target);
    void approve(RequestState& state);  // requires mutex_
    // Forget the oldest entries beyond the history limit; require mutex_.
    void trimRequests();
    void trimAccessTokens();

    // Server lifecycle.
    mutable std::mutex lifecycleMutex_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;
    bool tls_ = false;
    // start() resets acceptedConnections_, while hangUps_ is never reset and counts over the
    // emulator's whole life.
    std::atomic<std::size_t> acceptedConnections_{0};
    std::atomic<std::size_t> hangUps_{0};

    // Service state, records and faults.
    mutable std::mutex mutex_;
    // Waited on with mutex_ held, and notified by stop() after it sets stopRequested_.
    std::condition_variable stopping_;
    bool stopRequested_ = false;
    Decision autoDecision_ = Decision::none;
    double expiresIn_ = 600;
    double tokenExpiresIn_ = 3600;
    std::size_t historyLimit_ = 0;  // 0: keep everything
    std::deque<std::string> order_;
    std::unordered_map<std::string, RequestState> requests_;
    std::unordered_map<std::string, std::string> codes_;  // unused code -> request id
    std::unordered_map<std::string, TokenGrant> accessTokens_;
    std::deque<std::string> accessTokenOrder_;
    std::map<std::string, UserInfo> userInfos_;
    // At most one fault per endpoint; takeFault() erases it once its count is spent.
    std::map<Endpoint, Fault> faults_;
    std::deque<RecordedRequest> records_;
    std::deque<std::string> violations_;
    // Reset by each start(); record() increments it even when history trimming drops the oldest
    // records.
    std::size_t serviceRequests_ = 0;
};

}  // namespace tarlo::emulator
