// The Linux transport: a URLSession on libcurl's multi interface.
#pragma once

#include <memory>

#include "tarlo/platform/url_session.h"

namespace tarlo::platform {

class CurlTransferEngine;

/// A URLSession whose transfers run on libcurl's multi interface, driven by one worker thread
/// per session. The worker is started by the first resume(); it is the session's serial
/// callback queue: every completion of the session runs there, never under a library lock.
///
/// Connections are kept in the multi handle's cache and reused between requests to the same
/// host (at most six at once per host; further requests wait for a free connection).
/// Redirects are not followed. TLS peers and host names are verified against the system's
/// authorities plus, when configured, URLSessionConfiguration::additionalCAFile. The
/// configuration's proxy, request timeout and user agent apply to every transfer.
///
/// A task's cancel() hands the task to the worker, which removes its transfer from the multi
/// handle (closing its connection) and calls its completion with a TransportError of code
/// kCancelledErrorCode whose description starts with "cancelled".
///
/// Destroying the session cancels the tasks that have not finished: each gets its completion
/// once, with no data, no response and a TransportError whose code is kCancelledErrorCode and
/// whose description starts with "cancelled". The destructor waits for those completions and
/// joins the worker; run on the worker itself (a completion dropped the last reference) it
/// detaches the worker instead, which cancels the rest and ends after that completion returns.
/// A task resumed after its session was destroyed completes at once, cancelled, on the thread
/// that resumes it.
class CurlURLSession final : public URLSession {
public:
    /// CURLE_ABORTED_BY_CALLBACK: the code of the error of a task cancelled by the session's end.
    static constexpr int kCancelledErrorCode = 42;

    explicit CurlURLSession(const URLSessionConfiguration& configuration);
    ~CurlURLSession() override;

    CurlURLSession(const CurlURLSession&) = delete;
    CurlURLSession& operator=(const CurlURLSession&) = delete;

    std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request,
                                                 DataTaskCompletion completion) override;

private:
    std::shared_ptr<CurlTransferEngine> engine_;
};

}  // namespace tarlo::platform
