// A real HTTP(S) server for the tests: cpp-httplib on 127.0.0.1 and a free port.
#pragma once

// Debian's cpp-httplib is a compiled library built with these options; every file that includes
// the header must see the same ones. On Windows the whole header is compiled in, without them.
#ifndef _WIN32
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#endif
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace tarlo::test {

/// Serves on its own thread from start() until it is destroyed. Add handlers to server()
/// before start().
class TestHTTPServer {
public:
    /// A plain HTTP server.
    TestHTTPServer();
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    /// An HTTPS server presenting the certificate (PEM chain) with its key.
    TestHTTPServer(const std::string& certificatePath, const std::string& keyPath);
#endif
    ~TestHTTPServer();

    TestHTTPServer(const TestHTTPServer&) = delete;
    TestHTTPServer& operator=(const TestHTTPServer&) = delete;

    httplib::Server& server() {
        return *server_;
    }

    /// Binds 127.0.0.1 on a free port and serves. False when the server could not start.
    bool start();
    int port() const {
        return port_;
    }
    /// "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
    std::string baseURL() const;

private:
    std::unique_ptr<httplib::Server> server_;
    bool https_ = false;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace tarlo::test
