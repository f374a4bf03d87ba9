// The Windows transport: a URLSession on WinHTTP's asynchronous mode.
#pragma once

#include <memory>

#include "tarlo/platform/url_session.h"

namespace tarlo::platform {

class WinHTTPEngine;

/// A URLSession whose exchanges run in WinHTTP's asynchronous mode: WinHTTP's own threads carry
/// every exchange forward (no thread per request), and one library-owned thread per session,
/// started by the first resume(), is the session's serial callback queue: it starts the
/// exchanges, ends those that are cancelled or run out of time, and calls every completion of
/// the session, never under a library lock.
///
/// WinHTTP keeps connections to a server open and reuses them (at most six at once per
/// server; further requests wait for a free connection). Redirects are not followed, cookies
/// and authentication are left to the caller. TLS peers and host names are verified against
/// the system's authorities plus, when configured, URLSessionConfiguration::additionalCAFile
/// (checked by the session itself before the request leaves). The configuration's proxy (an
/// "http://" proxy; absent: the system's WinHTTP proxy setting), request timeout and user agent
/// apply to every exchange.
///
/// Failures carry libcurl's codes (as the Linux session's do) with WinHTTP's code and text in
/// the description. Cancellation and the session's end behave as CurlURLSession's: the
/// completion gets a TransportError of code kCancelledErrorCode whose description starts with
/// "cancelled", and a request under way is cut (its connection closed).
class WinHTTPURLSession final : public URLSession {
public:
    /// libcurl's CURLE_ABORTED_BY_CALLBACK, as on Linux.
    static constexpr int kCancelledErrorCode = 42;

    explicit WinHTTPURLSession(const URLSessionConfiguration& configuration);
    ~WinHTTPURLSession() override;

    WinHTTPURLSession(const WinHTTPURLSession&) = delete;
    WinHTTPURLSession& operator=(const WinHTTPURLSession&) = delete;

    std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request,
                                                 DataTaskCompletion completion) override;

private:
    std::shared_ptr<WinHTTPEngine> engine_;
};

}  // namespace tarlo::platform
