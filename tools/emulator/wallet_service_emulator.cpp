// The emulator's server: its lifecycle, and how each request is recorded, checked against the
// protocol, given its fault and dispatched (the answers are in service_decisions.cpp, the control
// API in control_api.cpp).
#include "wallet_service_emulator.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>

#include "connection_threads.h"
#include "process_sockets.h"
#include "random_text.h"
#include "wallet_service_emulator_impl.h"

namespace tarlo::emulator {

using namespace detail;

std::string_view decisionName(Decision decision) {
    switch (decision) {
        case Decision::none:
            return "none";
        case Decision::approve:
            return "approve";
        case Decision::reject:
            return "reject";
        case Decision::cancel:
            return "cancel";
        case Decision::leavePending:
            return "pending";
    }
    return "none";
}

std::optional<Decision> decisionFromName(std::string_view name) {
    for (Decision decision : {Decision::none, Decision::approve, Decision::reject, Decision::cancel,
                              Decision::leavePending}) {
        if (decisionName(decision) == name) {
            return decision;
        }
    }
    return std::nullopt;
}

std::string_view endpointName(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::prepare:
            return "prepare";
        case Endpoint::result:
            return "result";
        case Endpoint::token:
            return "token";
        case Endpoint::userinfo:
            return "userinfo";
    }
    return "prepare";
}

std::optional<Endpoint> endpointFromName(std::string_view name) {
    for (Endpoint endpoint :
         {Endpoint::prepare, Endpoint::result, Endpoint::token, Endpoint::userinfo}) {
        if (endpointName(endpoint) == name) {
            return endpoint;
        }
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

// Holds lifecycleMutex_ throughout, so concurrent start() and stop() calls run one after the
// other. server_ is set only at the end, on success, so a second start while running returns false
// at once. The service settings below are applied before binding, so a start that then fails to
// bind still leaves them changed.
bool WalletServiceEmulator::Impl::start(const EmulatorOptions& options) {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (server_) {
        return false;
    }
    std::unique_ptr<httplib::Server> server;
    if (options.tls) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        server = std::make_unique<httplib::SSLServer>(options.tls->certificateFile.c_str(),
                                                      options.tls->privateKeyFile.c_str());
#else
        return false;  // built without TLS (on Windows, where there is no OpenSSL)
#endif
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // For an SSLServer this is false when the certificate or key could not be loaded; either
    // failure is reported as false before anything is bound.
    if (!server->is_valid()) {
        return false;
    }
    // One handler serves every method and, through the ".*" pattern, every path, so all routing
    // happens in handle(), including answers for unknown paths.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server->Get(".*", handler)
        .Post(".*", handler)
        .Put(".*", handler)
        .Patch(".*", handler)
        .Delete(".*", handler)
        .Options(".*", handler);
    // httplib's default also sets SO_REUSEPORT, which would let a second server share the port.
    // Accepted sockets inherit TCP_NODELAY: answers are written as headers then body, which
    // Nagle's algorithm would hold back until the client's delayed acknowledgement.
    auto listeningSocket = std::make_shared<NativeSocket>(kNoSocket);
    // httplib calls this with the listening socket when it binds. The shared_ptr keeps the
    // captured slot alive while httplib holds copies of the lambda, and lets the re-listen below
    // read the socket after binding.
    server->set_socket_options([listeningSocket](NativeSocket socket) {
        *listeningSocket = socket;
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
    });
    // A large count keeps httplib from closing a kept connection after a small number of requests.
    server->set_keep_alive_max_count(100000);
#ifdef _WIN32
    // Under Wine, shutting a kept connection's socket down does not end httplib's wait for its
    // next request (see ConnectionThreads): idle connections are kept a second at most, so
    // that stop() never waits longer for them.
    server->set_keep_alive_timeout(1);
#else
    // Clamps zero or negative option values to one second.
    server->set_keep_alive_timeout(std::max(1, options.keepAliveTimeoutSeconds));
#endif
    server->set_read_timeout(10, 0);
    server->set_write_timeout(10, 0);
    // Bodies above 64 MiB are refused by httplib before they reach handle().
    server->set_payload_max_length(64 * 1024 * 1024);
    {
        // Settings taken per start. stopRequested_ is cleared so that waits in new requests do not
        // end at once after an earlier stop(). serviceRequests_ restarts at zero, while registered
        // requests, tokens, faults and records are kept.
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
        autoDecision_ = options.autoDecision;
        expiresIn_ = options.expiresIn;
        tokenExpiresIn_ = options.tokenExpiresIn;
        historyLimit_ = options.historyLimit;
        serviceRequests_ = 0;
    }
    // bind_to_any_port returns the chosen port or -1. A failed explicit bind is mapped to -1 as
    // well, so both failures reach the single check below.
    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        return false;
    }
    // httplib listens with a backlog of 5; a burst of clients connecting at once would see
    // their connection attempts dropped and retried a second later. Listening again raises it.
    // (Windows keeps the first backlog: there, listening again changes nothing.)
    if (*listeningSocket != kNoSocket) {
        ::listen(*listeningSocket, SOMAXCONN);
    }
    // The counter restarts for each start. httplib calls the factory for its connection task
    // queue, which is given the port and a reference to this counter.
    acceptedConnections_ = 0;
    server->new_task_queue = [this, port] {
        return new detail::ConnectionThreads(port, acceptedConnections_);
    };
    // The listener thread sets listenerDone when listen_after_bind returns. That lets the wait
    // below end early if the accept loop exits without running, instead of waiting out the
    // deadline.
    auto listenerDone = std::make_shared<std::atomic<bool>>(false);
    httplib::Server* raw = server.get();
    listener_ = std::thread([raw, listenerDone] {
        raw->listen_after_bind();
        *listenerDone = true;
    });
    // httplib's stop() only acts on a running server: wait until the accept loop runs.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to 10 seconds. It stops once the server runs, the listener
    // has returned, or the deadline passes.
    while (!raw->is_running() && !*listenerDone && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The thread is joined before returning, so a failed start leaves no listener behind. The
    // local server is destroyed only after that join, when it goes out of scope.
    if (!raw->is_running()) {
        raw->stop();
        listener_.join();
        return false;
    }
    // Published only now: port_ is what running(), port() and baseURL() read, so they report a
    // server only once it accepts connections.
    server_ = std::move(server);
    port_ = port;
    tls_ = options.tls.has_value();
    return true;
}

// Idempotent: returns at once when no server runs.
void WalletServiceEmulator::Impl::stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!server_) {
        return;
    }
    {
        // stopRequested_ is set and waiters are notified before server_->stop(). Handlers held in
        // a fault's delay then return, so their connection threads can end and the join does not
        // wait out the delay.
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    stopping_.notify_all();
    server_->stop();
    listener_.join();
    // tls_ is left as it was; baseURL() checks port_ first, so it answers empty after this.
    server_.reset();
    port_ = 0;
}

// Finds the connection to this request's client by matching the peer address and port on the
// server's local port, and waits on a duplicate of its socket. If no matching socket is found, it
// falls back to a plain wait and reports no hang-up.
bool WalletServiceEmulator::Impl::waitUnlessStoppingOrHungUp(int milliseconds,
                                                             const httplib::Request& request) {
    const PeerAddress client{request.remote_addr, request.remote_port};
    const NativeSocket socket = duplicateConnectedSocket(
        request.local_port, [&](NativeSocket, const PeerAddress& peer) { return peer == client; });
    if (socket == kNoSocket) {
        waitUnlessStopping(milliseconds);
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    bool hungUp = false;
    std::unique_lock lock(mutex_);
    // Checks for a hang-up, then sleeps on stopping_ for at most 5 ms. The last sleep is capped at
    // the time left, so a 12 ms delay is about 5 + 5 + 2 ms. stop() wakes it through notify_all.
    while (!stopRequested_ && Clock::now() < deadline) {
        if (peerHungUp(socket)) {
            hungUp = true;
            break;
        }
        stopping_.wait_for(
            lock, std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - Clock::now()));
    }
    // The duplicate is closed after mutex_ is released; hangUps_ is atomic, so it is counted
    // outside the lock.
    lock.unlock();
    closeSocket(socket);
    if (hungUp) {
        ++hangUps_;
    }
    return hungUp;
}

// The predicate returns at once if stop was already requested and ignores spurious wakeups.
void WalletServiceEmulator::Impl::waitUnlessStopping(int milliseconds) {
    std::unique_lock lock(mutex_);
    stopping_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [this] { return stopRequested_; });
}

void WalletServiceEmulator::Impl::handle(const httplib::Request& request,
                                         httplib::Response& response) {
    // compare(0, n, prefix) is safe for paths shorter than the prefix; they simply do not match.
    // Control requests are neither recorded nor checked against the protocol.
    const Target target = splitTarget(request.target);
    if (target.path.compare(0, kControlPrefix.size(), kControlPrefix) == 0) {
        send(control(request, target), false, response);
        return;
    }
    handleService(request, target, response);
}

void WalletServiceEmulator::Impl::handleService(const httplib::Request& request,
                                                const Target& target, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.path = target.path;
    record.query = target.query;
    record.hasQuery = target.hasQuery;
    // Headers that isAddressHeader selects are left out of the record; all others keep their name
    // case and order.
    for (const auto& [name, value] : request.headers) {
        if (!isAddressHeader(name)) {
            record.headers.emplace_back(name, value);
        }
    }
    record.body = request.body;
    record.remoteAddress = request.remote_addr;
    record.remotePort = request.remote_port;

    ServiceCall call;
    // checkProtocol returns an empty string when the request is valid, and only then is `call`
    // filled in.
    if (std::string problem = checkProtocol(request, target, &call); !problem.empty()) {
        this->record(std::move(record));
        // A protocol violation is recorded twice: once as the request and once as a violation. No
        // fault is taken for it, so a pending fault is left for the next valid request.
        recordViolation(request.method + " " + target.path + ": " + problem);
        Answer answer = jsonAnswer(400, errorBody(problem));
        // httplib reads no body for GET: whatever was sent is still unread, so the connection
        // cannot carry another request.
        answer.closeConnection = request.method != "POST" && request.method != "PUT" &&
                                 request.method != "PATCH" && request.method != "DELETE" &&
                                 hasBodyHeaders(request);
        send(answer, false, response);
        return;
    }

    // The fault is taken before the request is recorded: each connection has its own thread, so
    // a test that waits for the record and then sends the next request must find the fault
    // already spent, not left for that next request to take.
    const std::optional<Fault> fault = takeFault(call.endpoint);
    this->record(std::move(record));
    if (fault && fault->delayMs > 0) {
        // The hang-up result is not used: the answer is still built and sent, and the wait has
        // already counted the hang-up.
        waitUnlessStoppingOrHungUp(fault->delayMs, request);
    }
    Answer answer;
    // A fault with a status or body replaces the answer and act() is not called. Nothing is
    // registered and no code is used. For example, a fault with only status 503 sends 503 with the
    // JSON errorBody("injected_fault").
    if (fault && (fault->status || fault->body)) {
        answer.status = fault->status.value_or(200);
        answer.body = fault->body.value_or(dumpJson(errorBody("injected_fault")));
    } else {
        answer = act(call);
    }
    // The content type and Location header apply to both replaced and normal answers.
    if (fault && fault->contentType) {
        answer.contentType = *fault->contentType;
    }
    if (fault && fault->location) {
        answer.headers.emplace_back("Location", *fault->location);
    }
    send(answer, fault && fault->closeMidBody, response);
}

// serviceRequests_ counts every recorded service request, including those trimmed later. With a
// historyLimit_ of 2, the third record pushes out the first; a limit of 0 never trims.
void WalletServiceEmulator::Impl::record(RecordedRequest request) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(request));
    ++serviceRequests_;
    while (historyLimit_ > 0 && records_.size() > historyLimit_) {
        records_.pop_front();
    }
}

void WalletServiceEmulator::Impl::recordViolation(std::string violation) {
    std::lock_guard lock(mutex_);
    violations_.push_back(std::move(violation));
    while (historyLimit_ > 0 && violations_.size() > historyLimit_) {
        violations_.pop_front();
    }
}

// The requests_ lookup runs under mutex_ because handlers run on separate connection threads. An
// unknown request id passes this check and is left for act() to answer.
std::string WalletServiceEmulator::Impl::checkProtocol(const httplib::Request& request,
                                                       const Target& target, ServiceCall* call) {
    if (auto problem = checkRequest(request, target, call); !problem.empty()) {
        return problem;
    }
    if (call->endpoint == Endpoint::result) {
        std::lock_guard lock(mutex_);
        const auto it = requests_.find(call->requestId);
        if (it != requests_.end() && it->second.info.clientId != call->clientId) {
            return "client_id \"" + call->clientId +
                   "\" is not the client id the request was registered with";
        }
    }
    return {};
}

// times of 0 erases the fault and applies nothing. A positive count is decremented and erased on
// reaching zero, so times 2 covers exactly two answers. A negative count is never decremented, so
// the fault stays until it is replaced or cleared. The returned copy carries the count as it was
// before this answer.
std::optional<Fault> WalletServiceEmulator::Impl::takeFault(Endpoint endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = faults_.find(endpoint);
    if (it == faults_.end()) {
        return std::nullopt;
    }
    if (it->second.times == 0) {
        faults_.erase(it);
        return std::nullopt;
    }
    Fault fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) {
        faults_.erase(it);
    }
    return fault;
}

WalletServiceEmulator::WalletServiceEmulator() : impl_(std::make_unique<Impl>()) {}
// Impl's own destructor calls stop() again, which does nothing because server_ is already reset.
WalletServiceEmulator::~WalletServiceEmulator() {
    impl_->stop();
}

bool WalletServiceEmulator::start(EmulatorOptions options) {
    return impl_->start(options);
}
void WalletServiceEmulator::stop() {
    impl_->stop();
}
bool WalletServiceEmulator::running() const {
    return impl_->running();
}
int WalletServiceEmulator::port() const {
    return impl_->port();
}
std::string WalletServiceEmulator::baseURL() const {
    return impl_->baseURL();
}
bool WalletServiceEmulator::decide(const std::string& requestId, Decision decision) {
    return impl_->decide(requestId, decision);
}
void WalletServiceEmulator::setAutoDecision(Decision decision) {
    impl_->setAutoDecision(decision);
}
void WalletServiceEmulator::setExpiresIn(double seconds) {
    impl_->setExpiresIn(seconds);
}
std::vector<RegisteredRequest> WalletServiceEmulator::registeredRequests() const {
    return impl_->registeredRequests();
}
std::optional<RegisteredRequest> WalletServiceEmulator::lastRequest() const {
    return impl_->lastRequest();
}
std::optional<RegisteredRequest> WalletServiceEmulator::request(
    const std::string& requestId) const {
    return impl_->request(requestId);
}
void WalletServiceEmulator::setUserInfo(const std::string& clientId, UserInfo info) {
    impl_->setUserInfo(clientId, std::move(info));
}
// Deterministic: the same clientId always gives the same info. From the 64 hex digits of the
// SHA-256, userid takes the first 16, sub the first 24, and address the 40 from offset 24, which
// are the last 40.
UserInfo WalletServiceEmulator::defaultUserInfo(const std::string& clientId) {
    const std::string digest = digestHex(Digest::sha256, "tarlo-emulator-user:" + clientId);
    return UserInfo{"user-" + digest.substr(0, 16), "0x" + digest.substr(24, 40),
                    "sub-" + digest.substr(0, 24)};
}
std::vector<RecordedRequest> WalletServiceEmulator::recordedRequests() const {
    return impl_->recordedRequests();
}
std::vector<std::string> WalletServiceEmulator::violations() const {
    return impl_->violations();
}
void WalletServiceEmulator::clearRecords() {
    impl_->clearRecords();
}
// Reads an atomic counter without taking either lock.
std::size_t WalletServiceEmulator::connectionCount() const {
    return impl_->connectionCount();
}
std::size_t WalletServiceEmulator::hangUps() const {
    return impl_->hangUps();
}
void WalletServiceEmulator::setFault(Endpoint endpoint, Fault fault) {
    impl_->setFault(endpoint, std::move(fault));
}
void WalletServiceEmulator::clearFaults() {
    impl_->clearFaults();
}

}  // namespace tarlo::emulator
