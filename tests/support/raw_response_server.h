// A TCP server that answers with fixed bytes: for answers no real HTTP server gives (a body
// shorter than announced, broken chunks, a connection closed early).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
    /// Writes `response`, then `piece` over and over until the client closes the connection or
    /// `limit` bytes of pieces were written: an endless body as a hostile peer streams it.
    RawResponseServer(std::string response, std::string piece, std::size_t limit);
    ~RawResponseServer();

    RawResponseServer(const RawResponseServer&) = delete;
    RawResponseServer& operator=(const RawResponseServer&) = delete;

    /// The port, or -1 when the server could not listen.
    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    /// The bytes of the requests received so far, one per connection.
    std::vector<std::string> requests() const;
    /// The bytes of pieces written so far, all connections together (the ones the client's
    /// socket took; some may still wait unread in its buffers).
    std::size_t pieceBytesSent() const { return pieceBytesSent_; }

private:
    void serve();

    std::string response_;
    std::string piece_;
    std::size_t pieceLimit_ = 0;
    std::atomic<std::size_t> pieceBytesSent_{0};
    std::intptr_t listener_ = -1;  // the listening socket (a descriptor, or a SOCKET on Windows)
    int port_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;  // guarded by mutex_
    std::thread thread_;
};

/// A port on 127.0.0.1 on which nothing listens (it was free a moment ago).
int closedLocalPort();

}  // namespace tarlo::test
