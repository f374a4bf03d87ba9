#include "support/raw_response_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace tarlo::test {

namespace {

/// A listening (or, with listen == false, only bound) socket on 127.0.0.1 and a free port.
int bindLoopback(bool listen, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listen && ::listen(fd, 64) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

/// Head plus Content-Length once the head is complete; npos before.
std::size_t announcedRequestSize(const std::string& request) {
    const auto headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return std::string::npos;
    }
    std::string head = request.substr(0, headEnd + 2);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t bodySize = 0;
    if (const auto field = head.find("\r\ncontent-length:"); field != std::string::npos) {
        bodySize = std::strtoull(head.c_str() + field + 17, nullptr, 10);
    }
    return headEnd + 4 + bodySize;
}

}  // namespace

RawResponseServer::RawResponseServer(std::string response)
    : RawResponseServer(std::move(response), std::string(), 0) {}

RawResponseServer::RawResponseServer(std::string response, std::string piece, std::size_t limit)
    : response_(std::move(response)), piece_(std::move(piece)), pieceLimit_(limit) {
    listener_ = bindLoopback(true, port_);
    if (listener_ < 0) {
        port_ = -1;
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

RawResponseServer::~RawResponseServer() {
    if (listener_ >= 0) {
        ::shutdown(listener_, SHUT_RDWR);  // wakes accept() up
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

void RawResponseServer::serve() {
    for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            return;
        }
        timeval timeout{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        std::string request;
        char buffer[4096];
        std::size_t expectedSize = std::string::npos;
        while (request.size() < expectedSize && request.size() < (64U << 20)) {
            const ssize_t received = ::recv(connection, buffer, sizeof(buffer), 0);
            if (received <= 0) {
                break;
            }
            request.append(buffer, static_cast<size_t>(received));
            if (expectedSize == std::string::npos) {
                expectedSize = announcedRequestSize(request);
            }
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        const auto sendAll = [connection](const std::string& bytes) {
            size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t written =
                    ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (written <= 0) {
                    return false;
                }
                sent += static_cast<size_t>(written);
            }
            return true;
        };
        if (sendAll(response_) && !piece_.empty()) {
            std::size_t pieces = 0;
            while (pieces < pieceLimit_ && sendAll(piece_)) {
                pieces += piece_.size();
                pieceBytesSent_ += piece_.size();
            }
        }
        ::close(connection);
    }
}

std::vector<std::string> RawResponseServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int closedLocalPort() {
    int port = -1;
    const int fd = bindLoopback(false, port);
    if (fd < 0) {
        return -1;
    }
    ::close(fd);
    return port;
}

}  // namespace tarlo::test
