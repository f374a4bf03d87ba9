// Loading addresses over HTTP(S): requests, responses, data tasks and sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarlo/export.h"
#include "tarlo/platform/data.h"
#include "tarlo/platform/url.h"

namespace tarlo::platform {

/// Header fields in the order they were set. Names are compared without regard to case.
using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

/// The value of a header field, looked up without regard to case.
TARLO_EXPORT std::optional<std::string> headerValue(const HTTPHeaderFields& fields,
                                                    std::string_view name);

/// Whether a request may be answered from a cache.
enum class URLRequestCachePolicy {
    useProtocolCachePolicy,        ///< As HTTP's caching rules allow.
    reloadIgnoringLocalCacheData,  ///< Always from the server.
};

/// One HTTP request. A plain value.
struct TARLO_EXPORT URLRequest {
    /// A GET request of `url`, with no header field and no body.
    explicit URLRequest(
        URL url, URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy,
        double timeoutInterval = 60.0)
        : url(std::move(url)), cachePolicy(cachePolicy), timeoutInterval(timeoutInterval) {}

    URL url;                            ///< The address requested.
    URLRequestCachePolicy cachePolicy;  ///< Whether a cache may answer.
    /// Seconds the whole exchange may take before it fails with a transport error (waiting for
    /// a free connection included); 0 or less for no limit.
    double timeoutInterval;
    std::string httpMethod = "GET";        ///< The HTTP method, e.g. "GET" or "POST".
    HTTPHeaderFields allHTTPHeaderFields;  ///< The header fields, in the order they were set.
    std::optional<Data> httpBody;          ///< The body; none sends no body.

    /// Sets a header field, replacing an earlier value; no value removes the field.
    void setValue(std::optional<std::string> value, std::string_view field);
    /// Adds to a header field: an earlier value gets ", " and the new one appended.
    void addValue(std::string_view value, std::string_view field);
    /// The value of a header field, looked up without regard to case; none when it is not set.
    std::optional<std::string> value(std::string_view field) const {
        return headerValue(allHTTPHeaderFields, field);
    }
};

/// What a transport answered with. Sessions of the library always answer with an
/// HTTPURLResponse; other sessions (a host's, a test's) may answer with a plain URLResponse.
class TARLO_EXPORT URLResponse {
public:
    /// A response from `url`.
    explicit URLResponse(URL url) : url_(std::move(url)) {}
    virtual ~URLResponse();
    /// The address that answered (after any redirection).
    const URL& url() const { return url_; }

private:
    URL url_;
};

/// What an HTTP server answered with: the status and the header fields. An immutable value.
class TARLO_EXPORT HTTPURLResponse final : public URLResponse {
public:
    /// An answer from `url` with its status code and header fields.
    HTTPURLResponse(URL url, std::int64_t statusCode, HTTPHeaderFields headers = {})
        : URLResponse(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {}
    /// The HTTP status code, e.g. 200.
    std::int64_t statusCode() const { return statusCode_; }
    /// The answer's header fields, in the order they came.
    const HTTPHeaderFields& allHeaderFields() const { return headers_; }

private:
    std::int64_t statusCode_;
    HTTPHeaderFields headers_;
};

/// A failure of the transport: no connection, a timeout, a TLS failure, a broken answer.
struct TARLO_EXPORT TransportError {
    /// The transport's own code (libcurl's CURLcode for the library's sessions).
    int code = 0;
    /// A readable description, e.g. "Couldn't connect to server: Connection refused".
    std::string description;

    /// The description, for showing to a user.
    const std::string& localizedDescription() const { return description; }
};

/// Called once when a data task finishes, on the session's callback thread.
using DataTaskCompletion =
    std::function<void(std::optional<Data> data, std::shared_ptr<const URLResponse> response,
                       std::optional<TransportError> error)>;

/// One exchange with a server. Created by a session; nothing happens until resume().
/// Thread-safe.
class TARLO_EXPORT URLSessionDataTask {
public:
    virtual ~URLSessionDataTask();
    /// Starts the task. Calling it again does nothing.
    virtual void resume() = 0;
    /// Cancels the task. One that has not finished ends: its completion is called once, on the
    /// session's callback thread, with no data, no response and a TransportError whose
    /// description starts with "cancelled" (the library's sessions: code 42), and a request
    /// already sent is cut (its connection is closed). A task cancelled before resume() ends
    /// that way once it is resumed. Cancelling a finished task, or cancelling again, does
    /// nothing. The library's sessions implement it; a task of another session that cannot be
    /// cancelled keeps the default, which does nothing (the task runs to its end).
    virtual void cancel();
};

/// Settings of a session made with URLSession::make. Every setting's default is the plain
/// session's behaviour.
struct URLSessionConfiguration {
    /// The default of maximumAnswerSize: 4 MiB, some thousand times the largest answer of the
    /// wallet service.
    static constexpr std::size_t defaultMaximumAnswerSize = 4 * 1024 * 1024;

    /// Extra certificate authorities (a PEM file) trusted besides the system's. Read once, when
    /// the session is made, without blocking: only a regular file of at most 4 MiB is read (a
    /// FIFO, a device or a larger file cannot be, see make()).
    std::optional<std::string> additionalCAFile{};
    /// The largest answer body the session takes, in bytes as they reach the caller (after the
    /// chunked transfer coding is undone). A larger answer fails with a TransportError (code
    /// 63, libcurl's CURLE_FILESIZE_EXCEEDED) as soon as it passes the limit, or at once when
    /// its Content-Length announces more; nothing more of it is read.
    std::size_t maximumAnswerSize = defaultMaximumAnswerSize;
    /// The proxy every request goes through, as an address: "http://host:port" (an https
    /// request is tunnelled through it with CONNECT; a plain http request is sent to it whole),
    /// "socks5h://host:port", and the like. The empty text means no proxy at all. Absent: the
    /// platform's default (the http_proxy, https_proxy and no_proxy environment variables).
    std::optional<std::string> proxy{};
    /// Seconds that each request of the session may take, in place of the request's own
    /// URLRequest::timeoutInterval (0 or less: no limit). Absent: each request's own.
    std::optional<double> timeoutIntervalForRequest{};
    /// The "User-Agent" header field sent with every request that carries none of its own.
    /// Absent: none is added.
    std::optional<std::string> userAgent{};
};

/// Creates data tasks and delivers their answers on the session's serial callback thread.
/// Thread-safe: tasks may be created and resumed from any thread.
class TARLO_EXPORT URLSession {
public:
    virtual ~URLSession();

    /// The process-wide session, created on first use (safe from any thread); it is never
    /// destroyed and lives until the process ends.
    static std::shared_ptr<URLSession> shared();

    /// A new session of the platform's transport with its own connections and callback thread
    /// (one thread per session, started by the first resume(); none per request). Requests are
    /// sent with exactly the header fields they carry; redirects are not followed (a 3xx is
    /// the answer); a server's answer always comes with data, empty when it had no body; TLS
    /// certificates are verified. An additionalCAFile that cannot be read fails the https tasks.
    ///
    /// Bodies are handed over as the server sent them: the session decodes no compression. An
    /// answer with a compressed transfer coding ("Transfer-Encoding: gzip" and the like), or
    /// with a "Content-Encoding" other than "identity" to a request that carries no
    /// "Accept-Encoding" field, fails with a TransportError (code 61, libcurl's
    /// CURLE_BAD_CONTENT_ENCODING) before any of its body is read. Answers are limited to the
    /// configuration's maximumAnswerSize.
    ///
    /// Destroying the session (dropping its last reference) cancels the tasks that have not
    /// finished: each gets its completion once, with no data, no response and a TransportError
    /// whose description starts with "cancelled" (code 42, libcurl's CURLE_ABORTED_BY_CALLBACK).
    /// The destruction waits for those completions, unless it happens on the session's callback
    /// thread (a completion dropped the last reference): then they follow once that completion
    /// returns. A task resumed after its session was destroyed is cancelled at once, on the
    /// thread that resumes it.
    static std::shared_ptr<URLSession> make(URLSessionConfiguration configuration = {});

    /// Creates a task for the request; `completion` is called exactly once, on the session's
    /// callback thread, after resume(), and never while a lock of the library is held. The task
    /// keeps `completion` alive until then; a resumed task runs to its end even when nobody
    /// keeps the task object. Completions must not throw.
    virtual std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request,
                                                         DataTaskCompletion completion) = 0;
};

}  // namespace tarlo::platform
