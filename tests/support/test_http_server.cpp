#include "support/test_http_server.h"

#include <chrono>

namespace tarlo::test {

namespace {

/// Without TCP_NODELAY an answer written in two parts waits for the client's delayed ACK.
std::unique_ptr<httplib::Server> withoutNagle(std::unique_ptr<httplib::Server> server) {
    server->set_tcp_nodelay(true);
#ifdef _WIN32
    // WinHTTP keeps its connections after the test; httplib's stop() waits for each idle one
    // to time out (nothing wakes that wait under Wine), so they are kept a second, not five.
    server->set_keep_alive_timeout(1);
#endif
    return server;
}

}  // namespace

TestHTTPServer::TestHTTPServer() : server_(withoutNagle(std::make_unique<httplib::Server>())) {}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
TestHTTPServer::TestHTTPServer(const std::string& certificatePath, const std::string& keyPath)
    : server_(withoutNagle(
          std::make_unique<httplib::SSLServer>(certificatePath.c_str(), keyPath.c_str()))),
      https_(true) {}
#endif

TestHTTPServer::~TestHTTPServer() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

bool TestHTTPServer::start() {
    if (!server_->is_valid()) {
        return false;
    }
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only stops a server that is running: wait for it (bounded) so that the
    // destructor never waits for a server that starts after it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string TestHTTPServer::baseURL() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace tarlo::test

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a compiled library that ThreadSanitizer does not instrument: it sees
// the memory functions that library calls but not how the server's threads synchronise, and
// reports races between them. The accesses that library makes through those functions are left
// out; the tests' own handlers (instrumented) are still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif
