// A forward proxy on 127.0.0.1 that tunnels with CONNECT, for the tests of a session's proxy
// setting.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarlo::test {

/// Listens on 127.0.0.1 and a free port. A connection that asks "CONNECT host:port" with host
/// 127.0.0.1 or localhost gets "200 Connection established" and its bytes are relayed both ways
/// until either side closes; any other request gets "405 Method Not Allowed" (or "403
/// Forbidden" for another host, "502 Bad Gateway" when the target refuses) and is closed.
/// Every connection runs on its own thread; the destructor ends them all.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();

    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    /// The port, or -1 when the proxy could not listen.
    int port() const { return port_; }
    /// "http://127.0.0.1:PORT", the proxy setting of a session.
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    /// The request line of every request received ("CONNECT 127.0.0.1:1234 HTTP/1.1", ...).
    std::vector<std::string> requestLines() const;
    /// The tunnels that were opened.
    std::size_t tunnelCount() const { return tunnels_.load(); }

private:
    void accept();
    void serve(int client);

    int listener_ = -1;
    int port_ = -1;
    int stop_ = -1;  // an eventfd that ends every wait
    std::atomic<std::size_t> tunnels_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requestLines_;  // guarded by mutex_
    std::vector<std::thread> connections_;   // guarded by mutex_
    std::thread acceptor_;
};

}  // namespace tarlo::test
