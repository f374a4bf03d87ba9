/*
 * Runs a loopback TCP server whose single background thread accepts connections one at a time,
 * reads each request until its head and announced Content-Length body have arrived, records the
 * bytes under the mutex, writes the fixed response and any repeated pieces, then closes the
 * connection. A few helpers hide the socket calls that differ between Winsock and POSIX. The
 * constructor binds and listens before it starts the thread. The destructor wakes the blocked
 * accept by shutting down the listener (and on Windows closing it), joins the thread, then closes
 * the listener on POSIX. closedLocalPort reuses the binding helper without listening.
 */
#include "support/raw_response_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace tarlo::test {

namespace {

// The few socket calls that differ between POSIX and Winsock.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kInvalidSocket = INVALID_SOCKET;
constexpr int kShutBoth = SD_BOTH;
constexpr int kNoSignal = 0;  // Windows has no SIGPIPE
Socket openStreamSocket() {
    // Winsock must be started before socket() is called. The static lambda runs WSAStartup on the
    // first call only, and if that fails every later open returns the invalid socket.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, 0) : kInvalidSocket;
}
Socket acceptConnection(Socket listener) {
    return ::accept(listener, nullptr, nullptr);
}
void closeSocket(Socket socket) {
    ::closesocket(socket);
}
void setTimeouts(Socket socket, int seconds) {
    // Winsock takes the timeout as a DWORD of milliseconds where POSIX takes a timeval: 5 seconds
    // becomes 5000.
    const DWORD milliseconds = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                 sizeof milliseconds);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                 sizeof milliseconds);
}
#else
using Socket = int;
constexpr Socket kInvalidSocket = -1;
constexpr int kShutBoth = SHUT_RDWR;
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE, which
// is what lets sendAll stop.
constexpr int kNoSignal = MSG_NOSIGNAL;
Socket openStreamSocket() {
    // SOCK_CLOEXEC keeps programs that the tests execute from inheriting the socket.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
Socket acceptConnection(Socket listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
void closeSocket(Socket socket) {
    ::close(socket);
}
void setTimeouts(Socket socket, int seconds) {
    timeval timeout{seconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}
#endif

Socket socketOf(std::intptr_t value) {
    return static_cast<Socket>(value);
}

/// A listening (or, with listen == false, only bound) socket on 127.0.0.1 and a free port.
Socket bindLoopback(bool listen, int& port) {
    const Socket fd = openStreamSocket();
    if (fd == kInvalidSocket) {
        return kInvalidSocket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads the chosen one back.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    // If any step fails, the socket is closed and `port` is left untouched.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listen && ::listen(fd, 64) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        closeSocket(fd);
        return kInvalidSocket;
    }
    port = ntohs(address.sin_port);
    return fd;
}

/// Head plus Content-Length once the head is complete; npos before.
std::size_t announcedRequestSize(const std::string& request) {
    // Returns npos until the blank line has arrived, which keeps serve reading.
    const auto headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return std::string::npos;
    }
    // Keeping the last header line's "\r\n" lets the search match Content-Length even as the last
    // field. Lower-casing makes the field name match in any case.
    std::string head = request.substr(0, headEnd + 2);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t bodySize = 0;
    if (const auto field = head.find("\r\ncontent-length:"); field != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:". strtoull skips the space and yields 0 when
        // there are no digits. For "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", headEnd is
        // 34 and the result is 34 + 4 + 5 = 43, the whole request.
        bodySize = std::strtoull(head.c_str() + field + 17, nullptr, 10);
    }
    return headEnd + 4 + bodySize;
}

}  // namespace

RawResponseServer::RawResponseServer(std::string response)
    : RawResponseServer(std::move(response), std::string(), 0) {}

RawResponseServer::RawResponseServer(std::string response, std::string piece, std::size_t limit)
    : response_(std::move(response)), piece_(std::move(piece)), pieceLimit_(limit) {
    // On failure no thread starts and listener_ stays -1, so port() reports -1 and the destructor
    // has nothing to shut down or join.
    const Socket listener = bindLoopback(true, port_);
    if (listener == kInvalidSocket) {
        port_ = -1;
        return;
    }
    // listener_ is set before the thread starts because serve reads it.
    listener_ = static_cast<std::intptr_t>(listener);
    thread_ = std::thread([this] { serve(); });
}

RawResponseServer::~RawResponseServer() {
    if (listener_ != -1) {
        ::shutdown(socketOf(listener_), kShutBoth);  // wakes accept() up on Linux
#ifdef _WIN32
        closeSocket(socketOf(listener_));  // what wakes accept() up on Windows
#endif
    }
    if (thread_.joinable()) {
        thread_.join();
    }
#ifndef _WIN32
    // On POSIX the descriptor is closed only after the join, so serve never calls accept on a
    // closed descriptor number.
    if (listener_ != -1) {
        closeSocket(socketOf(listener_));
    }
#endif
}

void RawResponseServer::serve() {
    for (;;) {
        // The error that accept returns after the destructor's shutdown ends the loop; any other
        // accept failure ends it too.
        const Socket connection = acceptConnection(socketOf(listener_));
        if (connection == kInvalidSocket) {
            return;
        }
        // The timeouts bound a silent client: recv then fails and reading stops with whatever has
        // arrived.
        setTimeouts(connection, 5);
        std::string request;
        char buffer[4096];
        std::size_t expectedSize = std::string::npos;
        // Reading stops at the announced size, a close, an error or timeout, or 64 MiB. Until the
        // head is complete, expectedSize stays npos, so only the cap applies.
        while (request.size() < expectedSize && request.size() < (64U << 20)) {
            const auto received = ::recv(connection, buffer, sizeof(buffer), 0);
            if (received <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(received));
            // The size is computed once, as soon as the head is complete.
            if (expectedSize == std::string::npos) {
                expectedSize = announcedRequestSize(request);
            }
        }
        {
            std::lock_guard lock(mutex_);
            // The request is recorded before anything is written, even when it is incomplete.
            requests_.push_back(std::move(request));
        }
        const auto sendAll = [connection](const std::string& bytes) {
            size_t sent = 0;
            while (sent < bytes.size()) {
                const auto written = ::send(connection, bytes.data() + sent,
                                            static_cast<int>(bytes.size() - sent), kNoSignal);
                if (written <= 0) {
                    return false;
                }
                sent += static_cast<size_t>(written);
            }
            return true;
        };
        // Pieces follow only a fully written response. `pieces` counts bytes and is checked before
        // each send, so a 1000-byte piece with a limit of 2500 writes 3000 bytes.
        if (sendAll(response_) && !piece_.empty()) {
            std::size_t pieces = 0;
            // A failing send, as when the client closes, ends the stream before the limit.
            while (pieces < pieceLimit_ && sendAll(piece_)) {
                pieces += piece_.size();
                pieceBytesSent_ += piece_.size();
            }
        }
        closeSocket(connection);
    }
}

std::vector<std::string> RawResponseServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int closedLocalPort() {
    int port = -1;
    // Binding without listening makes the kernel choose a free port; once the socket is closed,
    // nothing listens there.
    const Socket fd = bindLoopback(false, port);
    if (fd == kInvalidSocket) {
        return -1;
    }
    closeSocket(fd);
    return port;
}

}  // namespace tarlo::test
