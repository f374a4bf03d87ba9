// A TCP server that answers with fixed bytes: for answers no real HTTP server gives (a body
// shorter than announced, broken chunks, a connection closed early).
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarlo::test {

/// Listens on 127.0.0.1 and a free port. For every connection it reads the request (the head up
/// to the blank line and a body of the announced Content-Length, for at most five seconds),
/// keeps its bytes, writes `response` and closes the connection.
class RawResponseServer {
public:
    explicit RawResponseServer(std::string response);
    ~RawResponseServer();

    RawResponseServer(const RawResponseServer&) = delete;
    RawResponseServer& operator=(const RawResponseServer&) = delete;

    /// The port, or -1 when the server could not listen.
    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    /// The bytes of the requests received so far, one per connection.
    std::vector<std::string> requests() const;

private:
    void serve();

    std::string response_;
    int listener_ = -1;
    int port_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;  // guarded by mutex_
    std::thread thread_;
};

/// A port on 127.0.0.1 on which nothing listens (it was free a moment ago).
int closedLocalPort();

}  // namespace tarlo::test
