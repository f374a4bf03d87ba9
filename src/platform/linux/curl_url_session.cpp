#include "platform/linux/curl_url_session.h"

#include "platform/http_header_fields.h"
#include "platform/linux/curl_authorities.h"
#include "platform/transport_error_codes.h"

#include <pthread.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarlo::platform {

static_assert(CurlURLSession::kCancelledErrorCode == CURLE_ABORTED_BY_CALLBACK);
// The codes every platform's session reports are libcurl's.
static_assert(transport_error::kUnsupportedProtocol == CURLE_UNSUPPORTED_PROTOCOL);
static_assert(transport_error::kFailedInit == CURLE_FAILED_INIT);
static_assert(transport_error::kCouldNotResolveProxy == CURLE_COULDNT_RESOLVE_PROXY);
static_assert(transport_error::kCouldNotResolveHost == CURLE_COULDNT_RESOLVE_HOST);
static_assert(transport_error::kCouldNotConnect == CURLE_COULDNT_CONNECT);
static_assert(transport_error::kPartialFile == CURLE_PARTIAL_FILE);
static_assert(transport_error::kOutOfMemory == CURLE_OUT_OF_MEMORY);
static_assert(transport_error::kTimedOut == CURLE_OPERATION_TIMEDOUT);
static_assert(transport_error::kAbortedByCallback == CURLE_ABORTED_BY_CALLBACK);
static_assert(transport_error::kBadFunctionArgument == CURLE_BAD_FUNCTION_ARGUMENT);
static_assert(transport_error::kGotNothing == CURLE_GOT_NOTHING);
static_assert(transport_error::kSendError == CURLE_SEND_ERROR);
static_assert(transport_error::kReceiveError == CURLE_RECV_ERROR);
static_assert(transport_error::kPeerFailedVerification == CURLE_PEER_FAILED_VERIFICATION);
static_assert(transport_error::kBadContentEncoding == CURLE_BAD_CONTENT_ENCODING);
static_assert(transport_error::kFileSizeExceeded == CURLE_FILESIZE_EXCEEDED);
static_assert(transport_error::kCACertificateBadFile == CURLE_SSL_CACERT_BADFILE);

namespace {

/// Connections opened at once to one host; more requests wait for one of them.
constexpr long kMaxConnectionsPerHost = 6;
/// Idle easy handles kept for the next transfers (they keep libcurl's per-handle caches).
constexpr std::size_t kIdleHandlePoolSize = 8;
/// How long the worker sleeps with nothing to do; new tasks wake it up at once.
constexpr int kIdlePollMilliseconds = 60'000;
/// The part of a body reserved up front from its Content-Length (never more than the
/// session's answer size limit).
constexpr std::size_t kMaxBodyReservation = 1024 * 1024;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportError cancelledError() {
    return TransportError{CurlURLSession::kCancelledErrorCode,
                          "cancelled: the session was destroyed"};
}

TransportError taskCancelledError() {
    return TransportError{CurlURLSession::kCancelledErrorCode, "cancelled: the task was cancelled"};
}

TransportError transportError(CURLcode code, std::string_view detail) {
    std::string description = curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
        detail.remove_suffix(1);
    }
    if (!detail.empty()) {
        description.append(": ").append(detail);
    }
    return TransportError{static_cast<int>(code), std::move(description)};
}

/// CURLOPT_TIMEOUT_MS for a timeout in seconds; 0 (none) when it is not a positive number.
long timeoutMilliseconds(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        return 0;
    }
    const double milliseconds = std::ceil(seconds * 1000.0);
    if (milliseconds >= static_cast<double>(LONG_MAX)) {
        return 0;
    }
    return std::max(1L, static_cast<long>(milliseconds));
}

TransportError answerTooLarge(std::size_t limit) {
    return TransportError{CURLE_FILESIZE_EXCEEDED,
                          std::string(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED)) +
                              ": the answer is larger than the session's limit of " +
                              std::to_string(limit) + " bytes"};
}

}  // namespace

class CurlDataTask;

/// The state of a session shared by its tasks: the multi handle, the worker thread and the
/// queue of resumed tasks. Kept alive by the session, by each task and by the worker itself.
class CurlTransferEngine : public std::enable_shared_from_this<CurlTransferEngine> {
public:
    explicit CurlTransferEngine(const URLSessionConfiguration& configuration);
    ~CurlTransferEngine();

    CurlTransferEngine(const CurlTransferEngine&) = delete;
    CurlTransferEngine& operator=(const CurlTransferEngine&) = delete;

    /// Hands a resumed task to the worker (starting it on first use), or cancels the task at
    /// once when the session has ended.
    void enqueue(std::shared_ptr<CurlDataTask> task);
    /// Has the worker end a resumed task that was cancelled (see CurlDataTask::cancel).
    void cancel(std::shared_ptr<CurlDataTask> task);
    /// Ends the session: the worker cancels what has not finished and stops. Joins the worker,
    /// or detaches it when called on the worker itself.
    void shutdown();

private:
    struct Outcome {
        std::shared_ptr<CurlDataTask> task;
        std::optional<Data> data;
        std::shared_ptr<const URLResponse> response;
        std::optional<TransportError> error;
    };

    void run();
    void start(const std::shared_ptr<CurlDataTask>& task, std::vector<Outcome>& finished);
    void stopCancelled(std::vector<std::shared_ptr<CurlDataTask>>& cancelled,
                       std::vector<Outcome>& finished);
    std::optional<TransportError> configure(CURL* easy, CurlDataTask& task);
    void collectFinished(std::vector<Outcome>& finished);
    void cancelEverything(std::vector<std::shared_ptr<CurlDataTask>> notStarted);
    void releaseTransfer(CurlDataTask& task, bool reuseHandle);
    CURL* takeHandle();
    static void deliver(std::vector<Outcome>& outcomes);

    // Set in the constructor, then only read.
    const AdditionalAuthorities authorities_;
    const std::size_t maximumAnswerSize_;
    const std::optional<std::string> proxy_;
    const std::optional<double> timeoutIntervalForRequest_;
    const std::optional<std::string> userAgent_;
    CURLM* const multi_;  // used by the worker; curl_multi_wakeup from any thread

    std::mutex mutex_;
    std::vector<std::shared_ptr<CurlDataTask>> pending_;    // guarded by mutex_
    std::vector<std::shared_ptr<CurlDataTask>> cancelled_;  // guarded by mutex_
    bool stopping_ = false;                                 // guarded by mutex_
    bool workerStarted_ = false;                            // guarded by mutex_
    std::thread worker_;                                    // guarded by mutex_

    // Touched by the worker thread only.
    std::unordered_map<CURL*, std::shared_ptr<CurlDataTask>> active_;
    std::vector<CURL*> idleHandles_;
};

/// A data task. Its request and completion are set when it is made and read by the worker
/// after resume() handed the task over (through the engine's mutex); the transfer fields are
/// the worker's alone.
class CurlDataTask final : public URLSessionDataTask,
                           public std::enable_shared_from_this<CurlDataTask> {
public:
    CurlDataTask(std::shared_ptr<CurlTransferEngine> engine, URLRequest request,
                 DataTaskCompletion completion)
        : request(std::move(request)),
          completion(std::move(completion)),
          engine_(std::move(engine)) {}

    ~CurlDataTask() override { curl_slist_free_all(headerList); }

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
        // Not resumed yet: the worker finds the mark when the task reaches it.
    }

    bool isCancelled() const { return cancelled_.load(); }

    URLRequest request;
    DataTaskCompletion completion;

    // The transfer, on the worker.
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    Data body;
    HTTPHeaderFields responseHeaders;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    /// The largest body this transfer takes (the session's limit).
    std::size_t maximumAnswerSize = 0;
    /// Whether the request asked for a content coding ("Accept-Encoding").
    bool acceptsContentCoding = false;
    /// Why the session stopped the transfer itself; it replaces libcurl's error then.
    std::optional<TransportError> refusal;

private:
    std::shared_ptr<CurlTransferEngine> engine_;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> cancelled_{false};
};

namespace {

size_t receiveBody(char* bytes, size_t size, size_t count, void* userData) {
    auto* task = static_cast<CurlDataTask*>(userData);
    const size_t length = size * count;
    if (length > task->maximumAnswerSize - task->body.size()) {
        task->refusal = answerTooLarge(task->maximumAnswerSize);
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        if (task->body.empty()) {
            curl_off_t expected = -1;
            if (curl_easy_getinfo(task->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) ==
                    CURLE_OK &&
                expected > 0) {
                // The announced length is the peer's word: reserve only what the limit allows
                // (a longer body fails before this), and grow beyond a megabyte as bytes arrive.
                task->body.reserve(std::min({static_cast<std::size_t>(expected),
                                             task->maximumAnswerSize, kMaxBodyReservation}));
            }
        }
        task->body.insert(task->body.end(), bytes, bytes + length);
    } catch (...) {
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

/// Collects the header fields of the final response (see readHeaderLine).
size_t receiveHeader(char* bytes, size_t size, size_t count, void* userData) {
    auto* task = static_cast<CurlDataTask*>(userData);
    const size_t length = size * count;
    try {
        if (auto refusal = readHeaderLine(std::string_view(bytes, length), task->responseHeaders,
                                          task->acceptsContentCoding)) {
            task->refusal = std::move(refusal);
            return 0;  // fails the transfer before its body
        }
    } catch (...) {
        return 0;  // fails the transfer
    }
    return length;
}

}  // namespace

CurlTransferEngine::CurlTransferEngine(const URLSessionConfiguration& configuration)
    : authorities_(loadAuthorities(configuration.additionalCAFile)),
      maximumAnswerSize_(configuration.maximumAnswerSize),
      proxy_(configuration.proxy),
      timeoutIntervalForRequest_(configuration.timeoutIntervalForRequest),
      userAgent_(configuration.userAgent),
      multi_((initialiseCurlOnce(), curl_multi_init())) {
    if (multi_ != nullptr) {
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    }
}

CurlTransferEngine::~CurlTransferEngine() {
    // The worker holds a reference while it runs, so it has ended (or never started) here,
    // and it removed and freed its easy handles before ending.
    if (worker_.joinable()) {
        worker_.detach();
    }
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
    }
}

void CurlTransferEngine::enqueue(std::shared_ptr<CurlDataTask> task) {
    bool accepted = false;
    bool onWorker = false;  // queued from a completion: the worker looks again before it polls
    std::optional<TransportError> refusal;  // why the task is not accepted, when not cancelled
    {
        std::lock_guard lock(mutex_);
        onWorker = worker_.get_id() == std::this_thread::get_id();
        if (multi_ == nullptr) {
            refusal = TransportError{CURLE_OUT_OF_MEMORY, "cannot create a libcurl multi handle"};
        } else if (!stopping_) {
            if (!workerStarted_) {
                try {
                    worker_ = std::thread([self = shared_from_this()] { self->run(); });
                    workerStarted_ = true;
                } catch (const std::system_error& error) {
                    // No thread to be had: this task fails, a later one tries again.
                    refusal = TransportError{
                        CURLE_FAILED_INIT,
                        std::string("cannot start the session's thread: ") + error.what()};
                }
            }
            if (workerStarted_) {
                pending_.push_back(std::move(task));
                accepted = true;
            }
        }
    }
    if (accepted) {
        if (!onWorker) {
            curl_multi_wakeup(multi_);
        }
        return;
    }
    auto completion = std::move(task->completion);
    task.reset();
    if (completion) {
        completion(std::nullopt, nullptr, refusal ? std::move(refusal) : cancelledError());
    }
}

void CurlTransferEngine::cancel(std::shared_ptr<CurlDataTask> task) {
    bool onWorker = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || !workerStarted_) {
            return;  // the session's end cancels it (or it never got to the worker)
        }
        onWorker = worker_.get_id() == std::this_thread::get_id();
        cancelled_.push_back(std::move(task));
    }
    if (!onWorker) {
        curl_multi_wakeup(multi_);
    }
}

void CurlTransferEngine::shutdown() {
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
    curl_multi_wakeup(multi_);
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();  // a completion dropped the session; run() ends after it returns
    } else {
        worker.join();
    }
}

void CurlTransferEngine::run() {
    pthread_setname_np(pthread_self(), "tarlo-session");
    std::vector<Outcome> finished;
    for (;;) {
        std::vector<std::shared_ptr<CurlDataTask>> incoming;
        std::vector<std::shared_ptr<CurlDataTask>> cancelled;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            incoming.swap(pending_);
            cancelled.swap(cancelled_);
            stopping = stopping_;
        }
        if (stopping) {
            cancelEverything(std::move(incoming));
            break;
        }
        for (const auto& task : incoming) {
            start(task, finished);
        }
        incoming.clear();
        stopCancelled(cancelled, finished);

        int running = 0;
        curl_multi_perform(multi_, &running);
        collectFinished(finished);
        if (!finished.empty()) {
            deliver(finished);  // may queue new tasks or end the session: look again at once
            continue;
        }
        if (curl_multi_poll(multi_, nullptr, 0, kIdlePollMilliseconds, nullptr) != CURLM_OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // never spin
        }
    }
    for (CURL* easy : idleHandles_) {
        curl_easy_cleanup(easy);
    }
    idleHandles_.clear();
}

void CurlTransferEngine::start(const std::shared_ptr<CurlDataTask>& task,
                               std::vector<Outcome>& finished) {
    if (task->isCancelled()) {
        finished.push_back({task, std::nullopt, nullptr, taskCancelledError()});
        return;
    }
    CURL* easy = takeHandle();
    if (easy == nullptr) {
        finished.push_back({task, std::nullopt, nullptr,
                            TransportError{CURLE_OUT_OF_MEMORY, "cannot create a libcurl handle"}});
        return;
    }
    task->easy = easy;
    auto error = configure(easy, *task);
    if (!error) {
        if (const CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
            error = TransportError{CURLE_FAILED_INIT, curl_multi_strerror(code)};
        }
    }
    if (error) {
        releaseTransfer(*task, true);
        finished.push_back({task, std::nullopt, nullptr, std::move(error)});
        return;
    }
    active_.emplace(easy, task);
}

std::optional<TransportError> CurlTransferEngine::configure(CURL* easy, CurlDataTask& task) {
    const URLRequest& request = task.request;
    const std::string& method = request.httpMethod;
    if (!isToken(method)) {
        return TransportError{CURLE_BAD_FUNCTION_ARGUMENT,
                              "invalid HTTP method \"" + method + "\""};
    }
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        if (!isToken(name) || !isFieldValue(value)) {
            return TransportError{CURLE_BAD_FUNCTION_ARGUMENT,
                                  "invalid HTTP header field \"" + name + "\""};
        }
    }
    if (userAgent_ && !isFieldValue(*userAgent_)) {
        return TransportError{CURLE_BAD_FUNCTION_ARGUMENT,
                              "invalid User-Agent in the session's configuration"};
    }
    if (!authorities_.loadError.empty() && request.url.scheme() == "https") {
        return TransportError{CURLE_SSL_CACERT_BADFILE, authorities_.loadError};
    }

    const bool isHead = method == "HEAD";
    const bool sendsBody = !isHead && (request.httpBody.has_value() || method == "POST" ||
                                       method == "PUT" || method == "PATCH");

    // Header fields exactly as given: libcurl's own "Accept", "Expect" and (with a body)
    // "Content-Type" are switched off unless the request sets them.
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* list = curl_slist_append(task.headerList, line.c_str());
        if (list == nullptr) {
            return TransportError{CURLE_OUT_OF_MEMORY, "cannot build the header list"};
        }
        task.headerList = list;
    }
    std::vector<const char*> suppressed;
    if (!request.value("Accept")) {
        suppressed.push_back("Accept:");
    }
    if (!request.value("Expect")) {
        suppressed.push_back("Expect:");
    }
    if (sendsBody && !request.value("Content-Type")) {
        suppressed.push_back("Content-Type:");
    }
    for (const char* line : suppressed) {
        curl_slist* list = curl_slist_append(task.headerList, line);
        if (list == nullptr) {
            return TransportError{CURLE_OUT_OF_MEMORY, "cannot build the header list"};
        }
        task.headerList = list;
    }

    task.errorBuffer[0] = '\0';
    task.maximumAnswerSize = maximumAnswerSize_;
    task.acceptsContentCoding = request.value("Accept-Encoding").has_value();
    task.refusal.reset();
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) {
            code = curl_easy_setopt(easy, option, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, task.errorBuffer);
    set(CURLOPT_URL, request.url.absoluteString().c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_TIMEOUT_MS,
        timeoutMilliseconds(timeoutIntervalForRequest_ ? *timeoutIntervalForRequest_
                                                       : request.timeoutInterval));
    if (proxy_) {
        set(CURLOPT_PROXY, proxy_->c_str());
    }
    if (userAgent_ && !request.value("User-Agent")) {
        set(CURLOPT_USERAGENT, userAgent_->c_str());
    }
    set(CURLOPT_HTTPHEADER, task.headerList);
    set(CURLOPT_WRITEFUNCTION, &receiveBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&task));
    set(CURLOPT_HEADERFUNCTION, &receiveHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&task));
    // Fails an answer whose Content-Length announces more than the limit before its body.
    set(CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::uintmax_t>(
            maximumAnswerSize_,
            static_cast<std::uintmax_t>(std::numeric_limits<curl_off_t>::max()))));
    if (!authorities_.certificates.empty()) {
        set(CURLOPT_SSL_CTX_FUNCTION, &addAuthorities);
        set(CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(&authorities_)));
    }
    if (isHead) {
        set(CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        const Data* body = request.httpBody ? &*request.httpBody : nullptr;
        const bool empty = body == nullptr || body->empty();
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(empty ? 0 : body->size()));
        set(CURLOPT_POSTFIELDS,
            empty ? "" : reinterpret_cast<const char*>(body->data()));  // not copied: the task
                                                                        // outlives the transfer
        if (method != "POST") {
            set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else {
        set(CURLOPT_HTTPGET, 1L);
        if (method != "GET") {
            set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }
    if (code != CURLE_OK) {
        return transportError(code, task.errorBuffer);
    }
    return std::nullopt;
}

void CurlTransferEngine::stopCancelled(std::vector<std::shared_ptr<CurlDataTask>>& cancelled,
                                       std::vector<Outcome>& finished) {
    for (auto& task : cancelled) {
        // A task that has finished (or was refused when it started) is no longer active.
        auto entry = task->easy != nullptr ? active_.find(task->easy) : active_.end();
        if (entry == active_.end()) {
            continue;
        }
        active_.erase(entry);
        // Removing a transfer under way closes its connection: the server sees the request end.
        curl_multi_remove_handle(multi_, task->easy);
        releaseTransfer(*task, false);
        finished.push_back({std::move(task), std::nullopt, nullptr, taskCancelledError()});
    }
    cancelled.clear();
}

void CurlTransferEngine::collectFinished(std::vector<Outcome>& finished) {
    int remaining = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &remaining)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        auto entry = active_.find(easy);
        if (entry == active_.end()) {
            continue;
        }
        std::shared_ptr<CurlDataTask> task = std::move(entry->second);
        active_.erase(entry);
        curl_multi_remove_handle(multi_, easy);

        Outcome outcome{task, std::nullopt, nullptr, std::nullopt};
        if (result == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            char* effective = nullptr;
            curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
            std::optional<URL> url = effective != nullptr ? URL::make(effective) : std::nullopt;
            outcome.response = std::make_shared<HTTPURLResponse>(
                url ? std::move(*url) : task->request.url, static_cast<std::int64_t>(status),
                std::move(task->responseHeaders));
            outcome.data = std::move(task->body);
        } else if (task->refusal) {
            outcome.error = std::move(task->refusal);
        } else if (result == CURLE_FILESIZE_EXCEEDED) {
            outcome.error = answerTooLarge(maximumAnswerSize_);
        } else {
            outcome.error = transportError(result, task->errorBuffer);
        }
        releaseTransfer(*task, true);
        finished.push_back(std::move(outcome));
    }
}

void CurlTransferEngine::cancelEverything(std::vector<std::shared_ptr<CurlDataTask>> notStarted) {
    std::vector<Outcome> cancelled;
    for (auto& [easy, task] : active_) {
        curl_multi_remove_handle(multi_, easy);
        releaseTransfer(*task, false);
        cancelled.push_back({std::move(task), std::nullopt, nullptr, cancelledError()});
    }
    active_.clear();
    for (auto& task : notStarted) {
        cancelled.push_back({std::move(task), std::nullopt, nullptr, cancelledError()});
    }
    deliver(cancelled);
}

void CurlTransferEngine::releaseTransfer(CurlDataTask& task, bool reuseHandle) {
    curl_slist_free_all(task.headerList);
    task.headerList = nullptr;
    task.body = Data();
    task.responseHeaders.clear();
    task.refusal.reset();
    if (task.easy == nullptr) {
        return;
    }
    if (reuseHandle && idleHandles_.size() < kIdleHandlePoolSize) {
        curl_easy_reset(task.easy);
        idleHandles_.push_back(task.easy);
    } else {
        curl_easy_cleanup(task.easy);
    }
    task.easy = nullptr;
}

CURL* CurlTransferEngine::takeHandle() {
    if (idleHandles_.empty()) {
        return curl_easy_init();
    }
    CURL* easy = idleHandles_.back();
    idleHandles_.pop_back();
    return easy;
}

void CurlTransferEngine::deliver(std::vector<Outcome>& outcomes) {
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

CurlURLSession::CurlURLSession(const URLSessionConfiguration& configuration)
    : engine_(std::make_shared<CurlTransferEngine>(configuration)) {}

CurlURLSession::~CurlURLSession() {
    engine_->shutdown();
}

std::shared_ptr<URLSessionDataTask> CurlURLSession::dataTask(URLRequest request,
                                                             DataTaskCompletion completion) {
    return std::make_shared<CurlDataTask>(engine_, std::move(request), std::move(completion));
}

}  // namespace tarlo::platform
