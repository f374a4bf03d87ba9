#include "platform/windows/winhttp_url_session.h"

#include <winsock2.h>
// (Winsock before the rest of Windows)
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/http_header_fields.h"
#include "platform/transport_error_codes.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/wine_connection_cut.h"
#include "platform/windows/winhttp_authorities.h"
#include "platform/windows/winhttp_errors.h"

namespace tarlo::platform {

using windows_adapter::AdditionalAuthorities;
using windows_adapter::ExchangeStage;
using windows_adapter::transportError;
using windows_adapter::utf8Text;
using windows_adapter::wideText;
using windows_adapter::winHTTPError;
namespace codes = transport_error;

static_assert(WinHTTPURLSession::kCancelledErrorCode == codes::kAbortedByCallback);

namespace {

using Clock = std::chrono::steady_clock;

/// Connections opened at once to one server; more requests wait for one of them.
constexpr DWORD kMaxConnectionsPerServer = 6;
/// The part of a body reserved up front from its Content-Length (never more than the
/// session's answer size limit).
constexpr std::size_t kMaxBodyReservation = 1024 * 1024;
/// What WinHTTP reports to the session's callback.
constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                 WINHTTP_CALLBACK_STATUS_SENDING_REQUEST |
                                 WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING;

TransportError cancelledError() {
    return TransportError{WinHTTPURLSession::kCancelledErrorCode,
                          "cancelled: the session was destroyed"};
}

TransportError taskCancelledError() {
    return TransportError{WinHTTPURLSession::kCancelledErrorCode,
                          "cancelled: the task was cancelled"};
}

TransportError answerTooLarge(std::size_t limit) {
    return transportError(codes::kFileSizeExceeded,
                          "the answer is larger than the session's "
                          "limit of " +
                              std::to_string(limit) + " bytes");
}

/// The limit in milliseconds for a timeout in seconds; none when it is not a positive number
/// (or too large to wait for).
std::optional<DWORD> timeoutMilliseconds(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        return std::nullopt;
    }
    const double milliseconds = std::ceil(seconds * 1000.0);
    if (milliseconds >= static_cast<double>(INT_MAX)) {
        return std::nullopt;
    }
    return std::max<DWORD>(1, static_cast<DWORD>(milliseconds));
}

/// The request target (path and query, still percent-encoded) of an absolute http(s) address.
std::string requestTarget(const URL& url) {
    const std::string& text = url.absoluteString();
    const auto authority = text.find("://");
    if (authority == std::string::npos) {
        return "/";
    }
    const auto start = text.find_first_of("/?#", authority + 3);
    if (start == std::string::npos) {
        return "/";
    }
    std::string target = text.substr(start, text.find('#', start) - start);
    if (target.empty() || target.front() != '/') {
        target.insert(0, "/");
    }
    return target;
}

/// The proxy of the configuration for WinHttpOpen: the access type and the proxy's name.
struct ProxySetting {
    DWORD accessType = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    std::wstring name;
    std::string peer;                     // "the proxy HOST port N", for error messages
    std::optional<TransportError> error;  // a proxy WinHTTP cannot use: the tasks fail with it
};

ProxySetting proxySetting(const std::optional<std::string>& proxy) {
    ProxySetting setting;
    if (!proxy) {
        return setting;  // the system's WinHTTP proxy setting
    }
    if (proxy->empty()) {
        setting.accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        return setting;
    }
    const bool http = proxy->starts_with("http://") || proxy->find("://") == std::string::npos;
    if (!wideText(*proxy) || !http || proxy->find_first_of(" ;=") != std::string::npos) {
        setting.error =
            transportError(codes::kUnsupportedProtocol,
                           "WinHTTP reaches only http:// proxies, not \"" + *proxy + "\"");
        return setting;
    }
    // WinHTTP takes the proxy as "host:port" (Wine does not read a scheme in front of it).
    std::string endpoint = proxy->starts_with("http://") ? proxy->substr(7) : *proxy;
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    setting.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    setting.name = wideText(endpoint).value_or(L"");
    const auto colon = endpoint.rfind(':');
    setting.peer =
        "the proxy " + (colon == std::string::npos
                            ? endpoint + " port 80"
                            : endpoint.substr(0, colon) + " port " + endpoint.substr(colon + 1));
    return setting;
}

}  // namespace

class WinHTTPDataTask;
class WinHTTPEngine;

/// The WinHTTP state of one exchange, from its request handle's opening until WinHTTP reports
/// that handle closed (after which WinHTTP calls nothing more for it). WinHTTP's threads carry
/// it forward under `mutex`; the session's thread starts it and deletes it once closed, or ends
/// it early (cancelled, out of time): then the task completes at once and the transfer is
/// abandoned to WinHTTP, whose closing callback deletes it. It keeps its task, and so the
/// request body WinHTTP may still be sending, until it is deleted.
struct Transfer {
    Transfer(WinHTTPEngine* engine, std::shared_ptr<WinHTTPDataTask> task)
        : engine(engine), task(std::move(task)) {}

    WinHTTPEngine* const engine;  // outlives the transfer: its thread waits for every close
    std::shared_ptr<WinHTTPDataTask> task;

    // Set on the session's thread before the exchange starts, then only read.
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    std::wstring host;
    std::string peer;  // what the exchange connects to, for error messages
    bool verifyServer = false;
    bool isHead = false;
    bool acceptsContentCoding = false;
    std::size_t maximumAnswerSize = 0;
    std::string server;                         // the session's thread only
    std::optional<Clock::time_point> deadline;  // the session's thread only

    // Recursive: WinHTTP may report a step's end from inside the call that starts it.
    std::recursive_mutex mutex;
    // Guarded by mutex.
    bool closing = false;    // the request handle is (being) closed: nothing more is started
    bool abandoned = false;  // ended by the session: its task has completed, WinHTTP frees it
    ExchangeStage stage = ExchangeStage::sending;
    std::int64_t statusCode = 0;
    HTTPHeaderFields headers;
    std::optional<std::uint64_t> contentLength;
    Data body;
    std::size_t readStart = 0;  // where the read under way writes into body
    std::optional<TransportError> error;
};

/// The state of a session shared by its tasks: the WinHTTP session, the session's thread and the
/// queues it works from. Kept alive by the session, by each task and by its thread.
class WinHTTPEngine : public std::enable_shared_from_this<WinHTTPEngine> {
public:
    explicit WinHTTPEngine(const URLSessionConfiguration& configuration);
    ~WinHTTPEngine();

    WinHTTPEngine(const WinHTTPEngine&) = delete;
    WinHTTPEngine& operator=(const WinHTTPEngine&) = delete;

    /// Hands a resumed task to the session's thread (starting it on first use), or cancels the
    /// task at once when the session has ended.
    void enqueue(std::shared_ptr<WinHTTPDataTask> task);
    /// Has the session's thread end a resumed task that was cancelled.
    void cancel(std::shared_ptr<WinHTTPDataTask> task);
    /// Ends the session: its thread cancels what has not finished, waits for WinHTTP to close
    /// every request, and stops. Joins the thread, or detaches it when called on it.
    void shutdown();

    /// WinHTTP's callback for every request of the session (on WinHTTP's threads).
    static void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                  DWORD length);

private:
    struct Outcome {
        std::shared_ptr<WinHTTPDataTask> task;
        std::optional<Data> data;
        std::shared_ptr<const URLResponse> response;
        std::optional<TransportError> error;
    };

    /// A task waiting for one of its server's connections.
    struct Waiting {
        std::shared_ptr<WinHTTPDataTask> task;
        std::optional<Clock::time_point> deadline;
    };

    void run();
    void start(const std::shared_ptr<WinHTTPDataTask>& task, std::vector<Outcome>& finished);
    void launch(const std::shared_ptr<WinHTTPDataTask>& task, std::string server,
                std::optional<Clock::time_point> deadline, std::vector<Outcome>& finished);
    /// A transfer to `server` has left active_: the next task waiting for it starts.
    void release(const std::string& server, std::vector<Outcome>& finished);
    bool cancelWaiting(const std::shared_ptr<WinHTTPDataTask>& task,
                       std::vector<Outcome>& finished);
    std::optional<TransportError> open(Transfer& transfer);
    void collectClosed(std::vector<Transfer*>& closed, std::vector<Outcome>& finished);
    void endExpired(std::vector<Outcome>& finished);
    std::optional<Clock::time_point> nextDeadline() const;
    static void deliver(std::vector<Outcome>& outcomes);

    // On WinHTTP's threads, under the transfer's mutex; each gives the handle to close, if any.
    static HINTERNET advance(Transfer& transfer, DWORD status, LPVOID info, DWORD length);
    static HINTERNET readHeaders(Transfer& transfer);
    static HINTERNET readNext(Transfer& transfer);
    static HINTERNET complete(Transfer& transfer);
    static HINTERNET fail(Transfer& transfer, TransportError error);
    /// Ends a transfer from the session's thread (cancelled, out of time, the session's end):
    /// its task completes now with `error`, and the transfer is abandoned to WinHTTP (Wine's
    /// WinHTTP may close it only once the server answers). Does nothing to a transfer that has
    /// ended already: its outcome follows once WinHTTP closed it.
    void end(Transfer* transfer, TransportError error, std::vector<Outcome>& finished);
    /// WinHTTP closed the transfer's request: the session's thread finishes it.
    void closed(Transfer* transfer);

    // Set in the constructor, then only read.
    const std::shared_ptr<const AdditionalAuthorities> authorities_;
    const std::size_t maximumAnswerSize_;
    const std::optional<double> timeoutIntervalForRequest_;
    const std::optional<std::string> userAgent_;
    std::string proxyPeer_;                     // "the proxy HOST port N" with a named proxy
    std::optional<TransportError> setupError_;  // fails every task when set
    HINTERNET session_ = nullptr;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<WinHTTPDataTask>> pending_;    // guarded by mutex_
    std::vector<std::shared_ptr<WinHTTPDataTask>> cancelled_;  // guarded by mutex_
    std::vector<Transfer*> closed_;                            // guarded by mutex_
    bool stopping_ = false;                                    // guarded by mutex_
    bool workerStarted_ = false;                               // guarded by mutex_
    std::thread worker_;                                       // guarded by mutex_

    // The session's thread only.
    std::unordered_map<WinHTTPDataTask*, Transfer*> active_;
    // At most kMaxConnectionsPerServer transfers run at once to one server (WinHTTP under Wine
    // does not keep to WINHTTP_OPTION_MAX_CONNS_PER_SERVER); the others wait here, in order.
    std::unordered_map<std::string, std::size_t> transfersPerServer_;
    std::unordered_map<std::string, std::deque<Waiting>> waiting_;
    bool ending_ = false;  // the session ends: nothing more starts
};

/// A data task. Its request and completion are set when it is made and read by the session's
/// thread after resume() handed the task over (through the engine's mutex).
class WinHTTPDataTask final : public URLSessionDataTask,
                              public std::enable_shared_from_this<WinHTTPDataTask> {
public:
    WinHTTPDataTask(std::shared_ptr<WinHTTPEngine> engine, URLRequest request,
                    DataTaskCompletion completion)
        : request(std::move(request)),
          completion(std::move(completion)),
          engine_(std::move(engine)) {}

    void resume() override {
        if (resumed_.exchange(true)) {
            return;
        }
        engine_->enqueue(shared_from_this());
    }

    void cancel() override {
        if (cancelled_.exchange(true)) {
            return;
        }
        if (resumed_.load()) {
            engine_->cancel(shared_from_this());
        }
        // Not resumed yet: the session's thread finds the mark when the task reaches it.
    }

    bool isCancelled() const { return cancelled_.load(); }

    URLRequest request;
    DataTaskCompletion completion;

private:
    std::shared_ptr<WinHTTPEngine> engine_;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> cancelled_{false};
};

WinHTTPEngine::WinHTTPEngine(const URLSessionConfiguration& configuration)
    : authorities_(AdditionalAuthorities::load(configuration.additionalCAFile)),
      maximumAnswerSize_(configuration.maximumAnswerSize),
      timeoutIntervalForRequest_(configuration.timeoutIntervalForRequest),
      userAgent_(configuration.userAgent) {
    const ProxySetting proxy = proxySetting(configuration.proxy);
    proxyPeer_ = proxy.peer;
    if (proxy.error) {
        setupError_ = proxy.error;
        return;
    }
    std::optional<std::wstring> agent;
    if (userAgent_) {
        agent = isFieldValue(*userAgent_) ? wideText(*userAgent_) : std::nullopt;
        if (!agent) {
            setupError_ = transportError(codes::kBadFunctionArgument,
                                         "invalid User-Agent in the session's configuration");
            return;
        }
    }
    // With no agent, WinHTTP sends no User-Agent field.
    session_ =
        WinHttpOpen(agent ? agent->c_str() : nullptr, proxy.accessType,
                    proxy.accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.name.c_str()
                                                                        : WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session_ == nullptr) {
        setupError_ = winHTTPError(GetLastError(), ExchangeStage::sending);
        return;
    }
    DWORD connections = kMaxConnectionsPerServer;
    WinHttpSetOption(session_, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections,
                     sizeof connections);
    if (WinHttpSetStatusCallback(session_, &WinHTTPEngine::onStatus, kNotifications, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
        setupError_ = winHTTPError(GetLastError(), ExchangeStage::sending);
    }
}

WinHTTPEngine::~WinHTTPEngine() {
    // The session's thread holds a reference while it runs, so it has ended (or never started)
    // here, after WinHTTP closed every request of the session.
    if (worker_.joinable()) {
        worker_.detach();
    }
    if (session_ != nullptr) {
        WinHttpCloseHandle(session_);
    }
}

void WinHTTPEngine::enqueue(std::shared_ptr<WinHTTPDataTask> task) {
    bool accepted = false;
    std::optional<TransportError> refusal;  // why the task is not accepted, when not cancelled
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            if (!workerStarted_) {
                try {
                    worker_ = std::thread([self = shared_from_this()] { self->run(); });
                    workerStarted_ = true;
                } catch (const std::system_error& error) {
                    // No thread to be had: this task fails, a later one tries again.
                    refusal = transportError(
                        codes::kFailedInit,
                        std::string("cannot start the session's thread: ") + error.what());
                }
            }
            if (workerStarted_) {
                pending_.push_back(std::move(task));
                accepted = true;
            }
        }
    }
    if (accepted) {
        changed_.notify_all();
        return;
    }
    auto completion = std::move(task->completion);
    task.reset();
    if (completion) {
        completion(std::nullopt, nullptr, refusal ? std::move(refusal) : cancelledError());
    }
}

void WinHTTPEngine::cancel(std::shared_ptr<WinHTTPDataTask> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !workerStarted_) {
            return;  // the session's end cancels it (or it never got to the thread)
        }
        cancelled_.push_back(std::move(task));
    }
    changed_.notify_all();
}

void WinHTTPEngine::closed(Transfer* transfer) {
    {
        std::lock_guard lock(mutex_);
        closed_.push_back(transfer);
    }
    changed_.notify_all();
}

void WinHTTPEngine::shutdown() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        worker = std::move(worker_);
    }
    if (!worker.joinable()) {
        return;
    }
    changed_.notify_all();
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();  // a completion dropped the session; run() ends after it returns
    } else {
        worker.join();
    }
}

void WinHTTPEngine::run() {
    std::vector<Outcome> finished;
    bool cancelledEverything = false;
    for (;;) {
        std::vector<std::shared_ptr<WinHTTPDataTask>> incoming;
        std::vector<std::shared_ptr<WinHTTPDataTask>> cancelled;
        std::vector<Transfer*> closed;
        bool stopping = false;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [&] {
                return !pending_.empty() || !cancelled_.empty() || !closed_.empty() ||
                       (stopping_ && !cancelledEverything);
            };
            if (const auto deadline = nextDeadline()) {
                changed_.wait_until(lock, *deadline, ready);
            } else {
                changed_.wait(lock, ready);
            }
            incoming.swap(pending_);
            cancelled.swap(cancelled_);
            closed.swap(closed_);
            stopping = stopping_;
        }
        if (stopping) {
            if (!cancelledEverything) {
                cancelledEverything = true;
                ending_ = true;
                for (auto& [server, queue] : waiting_) {
                    for (auto& waiting : queue) {
                        finished.push_back(
                            {std::move(waiting.task), std::nullopt, nullptr, cancelledError()});
                    }
                }
                waiting_.clear();
                std::vector<Transfer*> all;
                for (const auto& [task, transfer] : active_) {
                    all.push_back(transfer);
                }
                for (Transfer* transfer : all) {
                    end(transfer, cancelledError(), finished);
                }
            }
            for (auto& task : incoming) {
                finished.push_back({std::move(task), std::nullopt, nullptr, cancelledError()});
            }
            incoming.clear();
        }
        for (const auto& task : incoming) {
            start(task, finished);
        }
        for (const auto& task : cancelled) {
            // A task that has finished (or never started) is no longer active.
            if (auto entry = active_.find(task.get()); entry != active_.end()) {
                end(entry->second, taskCancelledError(), finished);
            } else {
                cancelWaiting(task, finished);
            }
        }
        collectClosed(closed, finished);
        endExpired(finished);
        deliver(finished);  // may queue new tasks or end the session: look again at once
        if (stopping && active_.empty()) {
            std::lock_guard lock(mutex_);
            if (pending_.empty() && closed_.empty()) {
                break;
            }
        }
    }
}

std::optional<Clock::time_point> WinHTTPEngine::nextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [task, transfer] : active_) {
        if (transfer->deadline && (!next || *transfer->deadline < *next)) {
            next = transfer->deadline;
        }
    }
    for (const auto& [server, queue] : waiting_) {
        for (const auto& waiting : queue) {
            if (waiting.deadline && (!next || *waiting.deadline < *next)) {
                next = waiting.deadline;
            }
        }
    }
    return next;
}

void WinHTTPEngine::endExpired(std::vector<Outcome>& finished) {
    const auto now = Clock::now();
    std::vector<Transfer*> expired;
    for (const auto& [task, transfer] : active_) {
        if (transfer->deadline && *transfer->deadline <= now) {
            transfer->deadline.reset();
            expired.push_back(transfer);
        }
    }
    for (Transfer* transfer : expired) {
        end(transfer,
            transportError(codes::kTimedOut, "the exchange took longer than its time limit"),
            finished);
    }
    for (auto& [server, queue] : waiting_) {
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->deadline && *it->deadline <= now) {
                finished.push_back({std::move(it->task), std::nullopt, nullptr,
                                    transportError(codes::kTimedOut,
                                                   "no connection to the server became free "
                                                   "within the exchange's time limit")});
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void WinHTTPEngine::start(const std::shared_ptr<WinHTTPDataTask>& task,
                          std::vector<Outcome>& finished) {
    if (task->isCancelled()) {
        finished.push_back({task, std::nullopt, nullptr, taskCancelledError()});
        return;
    }
    // The time limit counts from here: waiting for a free connection is part of the exchange.
    std::optional<Clock::time_point> deadline;
    if (const auto limit =
            timeoutMilliseconds(timeoutIntervalForRequest_ ? *timeoutIntervalForRequest_
                                                           : task->request.timeoutInterval)) {
        deadline = Clock::now() + std::chrono::milliseconds(*limit);
    }
    const URL& url = task->request.url;
    std::string server = url.scheme() + "://" + url.host().value_or("") + ":" +
                         (url.port() ? std::to_string(*url.port()) : std::string());
    if (transfersPerServer_[server] >= kMaxConnectionsPerServer) {
        waiting_[server].push_back({task, deadline});
        return;
    }
    launch(task, std::move(server), deadline, finished);
}

void WinHTTPEngine::launch(const std::shared_ptr<WinHTTPDataTask>& task, std::string server,
                           std::optional<Clock::time_point> deadline,
                           std::vector<Outcome>& finished) {
    auto transfer = std::make_unique<Transfer>(this, task);
    transfer->server = server;
    transfer->deadline = deadline;
    if (auto error = open(*transfer)) {
        if (transfer->request == nullptr) {
            // WinHTTP never saw the request: nothing of it to wait for.
            if (transfer->connection != nullptr) {
                WinHttpCloseHandle(transfer->connection);
            }
            finished.push_back({task, std::nullopt, nullptr, std::move(error)});
            return;
        }
        // The request handle exists: it ends the way every request does, once WinHTTP closed it.
        {
            std::lock_guard lock(transfer->mutex);
            transfer->error = std::move(error);
            transfer->closing = true;
        }
        HINTERNET request = transfer->request;
        active_.emplace(task.get(), transfer.release());
        ++transfersPerServer_[server];
        WinHttpCloseHandle(request);
        return;
    }
    active_.emplace(task.get(), transfer.release());
    ++transfersPerServer_[server];
}

void WinHTTPEngine::release(const std::string& server, std::vector<Outcome>& finished) {
    auto count = transfersPerServer_.find(server);
    if (count != transfersPerServer_.end() && --count->second == 0) {
        transfersPerServer_.erase(count);
    }
    auto queue = waiting_.find(server);
    while (!ending_ && queue != waiting_.end() && !queue->second.empty() &&
           transfersPerServer_[server] < kMaxConnectionsPerServer) {
        Waiting next = std::move(queue->second.front());
        queue->second.pop_front();
        if (next.task->isCancelled()) {
            finished.push_back({std::move(next.task), std::nullopt, nullptr, taskCancelledError()});
        } else {
            launch(next.task, server, next.deadline, finished);
        }
    }
    if (queue != waiting_.end() && queue->second.empty()) {
        waiting_.erase(queue);
    }
}

bool WinHTTPEngine::cancelWaiting(const std::shared_ptr<WinHTTPDataTask>& task,
                                  std::vector<Outcome>& finished) {
    for (auto& [server, queue] : waiting_) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->task == task) {
                finished.push_back(
                    {std::move(it->task), std::nullopt, nullptr, taskCancelledError()});
                queue.erase(it);
                return true;
            }
        }
    }
    return false;
}

std::optional<TransportError> WinHTTPEngine::open(Transfer& transfer) {
    if (setupError_) {
        return setupError_;
    }
    const URLRequest& request = transfer.task->request;
    const std::string& method = request.httpMethod;
    const std::string scheme = request.url.scheme();
    if (scheme != "http" && scheme != "https") {
        return transportError(codes::kUnsupportedProtocol,
                              "the scheme \"" + scheme + "\" is not http or https");
    }
    if (!isToken(method)) {
        return transportError(codes::kBadFunctionArgument,
                              "invalid HTTP method \"" + method + "\"");
    }
    std::wstring fields;
    std::optional<std::wstring> ownUserAgent;
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        const auto line = isToken(name) && isFieldValue(value)
                              ? wideText(name + ": " + value + "\r\n")
                              : std::nullopt;
        if (!line) {
            return transportError(codes::kBadFunctionArgument,
                                  "invalid HTTP header field \"" + name + "\"");
        }
        if (userAgent_ && detail::equalsIgnoringCase(name, "User-Agent")) {
            ownUserAgent = *line;  // replaces the session's
        } else {
            fields += *line;
        }
    }
    const bool https = scheme == "https";
    if (https && !authorities_->loadError().empty()) {
        return transportError(codes::kCACertificateBadFile, authorities_->loadError());
    }
    const auto host = wideText(request.url.host().value_or(""));
    const auto target = wideText(requestTarget(request.url));
    const auto verb = wideText(method);
    if (!host || host->empty() || !target || !verb) {
        return transportError(codes::kBadFunctionArgument,
                              "the address cannot be sent: " + request.url.absoluteString());
    }
    transfer.host = *host;
    transfer.verifyServer = https && authorities_->any();
    transfer.isHead = method == "HEAD";
    transfer.acceptsContentCoding = request.value("Accept-Encoding").has_value();
    transfer.maximumAnswerSize = maximumAnswerSize_;
    const int defaultPort = https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    const auto port = static_cast<INTERNET_PORT>(request.url.port().value_or(defaultPort));
    transfer.peer =
        !proxyPeer_.empty() ? proxyPeer_ : *request.url.host() + " port " + std::to_string(port);

    transfer.connection = WinHttpConnect(session_, host->c_str(), port, 0);
    if (transfer.connection == nullptr) {
        return winHTTPError(GetLastError(), ExchangeStage::sending);
    }
    // The address is sent as the parser wrote it: WinHTTP escapes nothing more.
    transfer.request =
        WinHttpOpenRequest(transfer.connection, verb->c_str(), target->c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           (https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                               WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
    if (transfer.request == nullptr) {
        return winHTTPError(GetLastError(), ExchangeStage::sending);
    }
    HINTERNET handle = transfer.request;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&transfer);
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        return winHTTPError(GetLastError(), ExchangeStage::sending);
    }
    // The session follows no redirect and keeps no cookie or credential: the caller sees the
    // answer as the server gave it.
    DWORD disabled =
        WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
        return winHTTPError(GetLastError(), ExchangeStage::sending);
    }
    if (transfer.verifyServer) {
        // WinHTTP knows only the system's roots: it lets an unknown root (and a name it may not
        // match) through, and the session checks the chain against its extra authorities, and
        // the name, before the request leaves.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
        if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) {
            return winHTTPError(GetLastError(), ExchangeStage::sending);
        }
    }
    const auto limit = timeoutMilliseconds(timeoutIntervalForRequest_ ? *timeoutIntervalForRequest_
                                                                      : request.timeoutInterval);
    // WinHTTP's own limits apply to each step; the session's deadline bounds the whole exchange.
    const int stepLimit = limit ? static_cast<int>(*limit) : 0;  // 0: no limit
    WinHttpSetTimeouts(handle, stepLimit, stepLimit, stepLimit, stepLimit);
    if (ownUserAgent &&
        !WinHttpAddRequestHeaders(handle, ownUserAgent->c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return winHTTPError(GetLastError(), ExchangeStage::sending);
    }
    if (!fields.empty() && !WinHttpAddRequestHeaders(handle, fields.c_str(), static_cast<DWORD>(-1),
                                                     WINHTTP_ADDREQ_FLAG_ADD)) {
        return winHTTPError(GetLastError(), ExchangeStage::sending);
    }
    const Data* body = request.httpBody && !request.httpBody->empty() && !transfer.isHead
                           ? &*request.httpBody
                           : nullptr;
    if (body != nullptr && body->size() > std::numeric_limits<DWORD>::max()) {
        return transportError(codes::kBadFunctionArgument, "the request body is too large");
    }
    const auto bodySize = body != nullptr ? static_cast<DWORD>(body->size()) : 0;
    // The body is not copied: the task, which the transfer holds, keeps it until the end.
    std::lock_guard lock(transfer.mutex);
    if (!WinHttpSendRequest(
            handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
            body != nullptr ? const_cast<std::uint8_t*>(body->data()) : WINHTTP_NO_REQUEST_DATA,
            bodySize, bodySize, context)) {
        return winHTTPError(GetLastError(), ExchangeStage::sending);
    }
    return std::nullopt;
}

void CALLBACK WinHTTPEngine::onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                      DWORD length) {
    auto* transfer = reinterpret_cast<Transfer*>(context);
    if (transfer == nullptr) {
        return;  // the session's or a connection's handle
    }
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // WinHTTP calls nothing more for it.
        bool abandoned = false;
        {
            std::lock_guard lock(transfer->mutex);
            abandoned = transfer->abandoned;
        }
        if (!abandoned) {
            transfer->engine->closed(transfer);
            return;
        }
        if (transfer->connection != nullptr) {
            WinHttpCloseHandle(transfer->connection);
        }
        delete transfer;
        return;
    }
    HINTERNET toClose = nullptr;
    {
        std::lock_guard lock(transfer->mutex);
        if (!transfer->closing) {
            toClose = advance(*transfer, status, info, length);
        }
    }
    if (toClose != nullptr) {
        WinHttpCloseHandle(toClose);
    }
}

HINTERNET WinHTTPEngine::advance(Transfer& transfer, DWORD status, LPVOID info, DWORD length) {
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
            if (!transfer.verifyServer) {
                return nullptr;
            }
            // Connected and the TLS handshake done; nothing of the request has left yet.
            PCCERT_CONTEXT certificate = nullptr;
            DWORD size = sizeof certificate;
            if (!WinHttpQueryOption(transfer.request, WINHTTP_OPTION_SERVER_CERT_CONTEXT,
                                    &certificate, &size)) {
                certificate = nullptr;
            }
            const std::string problem =
                transfer.engine->authorities_->verifyServer(certificate, transfer.host);
            if (certificate != nullptr) {
                CertFreeCertificateContext(certificate);
            }
            if (problem.empty()) {
                return nullptr;
            }
            // Closing the request stops it on Windows; Wine's WinHTTP would still send it once
            // this callback returns, unless its connection is cut.
            windows_adapter::cutConnectionUnderWine(transfer.request);
            return fail(transfer, transportError(codes::kPeerFailedVerification, problem));
        }
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            transfer.stage = ExchangeStage::receiving;
            if (!WinHttpReceiveResponse(transfer.request, nullptr)) {
                return fail(transfer, winHTTPError(GetLastError(), transfer.stage));
            }
            return nullptr;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            transfer.stage = ExchangeStage::reading;
            return readHeaders(transfer);
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
            DWORD available = info != nullptr ? *static_cast<DWORD*>(info) : 0;
            if (available > transfer.maximumAnswerSize - transfer.body.size()) {
                return fail(transfer, answerTooLarge(transfer.maximumAnswerSize));
            }
            // At the end, one more read (of nothing) lets WinHTTP see the answer read whole,
            // so that it keeps the connection for the next request.
            available = std::max<DWORD>(available, 1);
            try {
                transfer.readStart = transfer.body.size();
                transfer.body.resize(transfer.readStart + available);
            } catch (...) {
                return fail(transfer,
                            transportError(codes::kOutOfMemory, "cannot hold the answer's body"));
            }
            if (!WinHttpReadData(transfer.request, transfer.body.data() + transfer.readStart,
                                 available, nullptr)) {
                return fail(transfer, winHTTPError(GetLastError(), transfer.stage));
            }
            return nullptr;
        }
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            transfer.body.resize(transfer.readStart + length);
            if (length == 0) {
                return complete(transfer);
            }
            return readNext(transfer);
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
            return fail(transfer, winHTTPError(result != nullptr ? result->dwError
                                                                 : ERROR_WINHTTP_INTERNAL_ERROR,
                                               transfer.stage, transfer.peer));
        }
        default:
            return nullptr;
    }
}

HINTERNET WinHTTPEngine::readHeaders(Transfer& transfer) {
    DWORD statusCode = 0;
    DWORD size = sizeof statusCode;
    if (!WinHttpQueryHeaders(
            transfer.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &statusCode, &size, WINHTTP_NO_HEADER_INDEX)) {
        return fail(transfer, winHTTPError(GetLastError(), ExchangeStage::receiving));
    }
    if (statusCode < 200) {
        // A 1xx status is an interim answer: WinHTTP consumes 100 Continue itself, but may hand
        // over another one as if it were final. No final answer came, as when the server hangs up
        // after its headers: a transport failure, the way the libcurl session reports it.
        return fail(transfer, winHTTPError(ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
                                           ExchangeStage::receiving, transfer.peer));
    }
    transfer.statusCode = statusCode;
    size = 0;
    WinHttpQueryHeaders(transfer.request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                        WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (size == 0 || !WinHttpQueryHeaders(transfer.request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                          WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                                          WINHTTP_NO_HEADER_INDEX)) {
        return fail(transfer, winHTTPError(GetLastError(), ExchangeStage::receiving));
    }
    raw.resize(size / sizeof(wchar_t));
    const std::string text = utf8Text(raw).value_or(std::string());
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (auto refusal = readHeaderLine(line, transfer.headers, transfer.acceptsContentCoding)) {
            return fail(transfer, std::move(*refusal));
        }
    }
    if (transfer.isHead || statusCode == 204 || statusCode == 304) {
        return complete(transfer);
    }
    if (const auto length = headerValue(transfer.headers, "Content-Length")) {
        std::uint64_t announced = 0;
        const auto [end, error] =
            std::from_chars(length->data(), length->data() + length->size(), announced);
        if (error == std::errc() && end == length->data() + length->size()) {
            if (announced > transfer.maximumAnswerSize) {
                return fail(transfer, answerTooLarge(transfer.maximumAnswerSize));
            }
            transfer.contentLength = announced;
            // The announced length is the peer's word: reserve only what the limit allows, and
            // grow beyond a megabyte as bytes arrive.
            transfer.body.reserve(
                std::min<std::size_t>(static_cast<std::size_t>(announced), kMaxBodyReservation));
        }
    }
    return readNext(transfer);
}

HINTERNET WinHTTPEngine::readNext(Transfer& transfer) {
    if (!WinHttpQueryDataAvailable(transfer.request, nullptr)) {
        return fail(transfer, winHTTPError(GetLastError(), transfer.stage));
    }
    return nullptr;
}

HINTERNET WinHTTPEngine::complete(Transfer& transfer) {
    if (!transfer.isHead && transfer.contentLength &&
        transfer.body.size() < *transfer.contentLength) {
        return fail(transfer, transportError(
                                  codes::kPartialFile,
                                  "the answer ended after " + std::to_string(transfer.body.size()) +
                                      " of " + std::to_string(*transfer.contentLength) + " bytes"));
    }
    transfer.closing = true;
    return transfer.request;
}

HINTERNET WinHTTPEngine::fail(Transfer& transfer, TransportError error) {
    transfer.error = std::move(error);
    transfer.closing = true;
    return transfer.request;
}

void WinHTTPEngine::end(Transfer* transfer, TransportError error, std::vector<Outcome>& finished) {
    std::shared_ptr<WinHTTPDataTask> task;
    HINTERNET request = nullptr;
    {
        std::lock_guard lock(transfer->mutex);
        if (transfer->closing) {
            return;
        }
        transfer->closing = true;
        transfer->abandoned = true;
        task = transfer->task;
        request = transfer->request;
        // Closing a request under way closes its connection: the server sees the request end.
        windows_adapter::cutConnectionUnderWine(request);
    }
    const std::string server = transfer->server;  // read before WinHTTP may delete it
    active_.erase(task.get());
    finished.push_back({std::move(task), std::nullopt, nullptr, std::move(error)});
    release(server, finished);
    WinHttpCloseHandle(request);  // from here on, WinHTTP may delete the transfer at any time
}

void WinHTTPEngine::collectClosed(std::vector<Transfer*>& closed, std::vector<Outcome>& finished) {
    for (Transfer* raw : closed) {
        std::unique_ptr<Transfer> transfer(raw);
        {
            // A WinHTTP thread may still be leaving the callback that closed the request.
            std::lock_guard lock(transfer->mutex);
        }
        if (transfer->connection != nullptr) {
            WinHttpCloseHandle(transfer->connection);
        }
        active_.erase(transfer->task.get());
        release(transfer->server, finished);
        Outcome outcome{std::move(transfer->task), std::nullopt, nullptr, std::nullopt};
        if (transfer->error) {
            outcome.error = std::move(transfer->error);
        } else {
            outcome.response = std::make_shared<HTTPURLResponse>(
                outcome.task->request.url, transfer->statusCode, std::move(transfer->headers));
            outcome.data = std::move(transfer->body);
        }
        finished.push_back(std::move(outcome));
    }
    closed.clear();
}

void WinHTTPEngine::deliver(std::vector<Outcome>& outcomes) {
    for (auto& outcome : outcomes) {
        auto completion = std::move(outcome.task->completion);
        outcome.task.reset();
        if (completion) {
            completion(std::move(outcome.data), std::move(outcome.response),
                       std::move(outcome.error));
        }
    }
    outcomes.clear();
}

WinHTTPURLSession::WinHTTPURLSession(const URLSessionConfiguration& configuration)
    : engine_(std::make_shared<WinHTTPEngine>(configuration)) {}

WinHTTPURLSession::~WinHTTPURLSession() {
    engine_->shutdown();
}

std::shared_ptr<URLSessionDataTask> WinHTTPURLSession::dataTask(URLRequest request,
                                                                DataTaskCompletion completion) {
    return std::make_shared<WinHTTPDataTask>(engine_, std::move(request), std::move(completion));
}

}  // namespace tarlo::platform
