#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tarlo::test {

namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a send to a closed peer
// into an error instead of SIGPIPE. Any result of zero or less, including an interrupted send,
// returns false.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

/// Waits for `fd` to become readable, or for the stop event; false on stop or an error.
bool waitReadable(int fd, int stop) {
    pollfd fds[] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Stop wins: if the eventfd fired, false is returned even when fd is readable too. The
        // eventfd is never read here, so once written it stays readable and every later wait also
        // returns false.
        return fds[1].revents == 0;
    }
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// On any failure below, the constructor returns with port_ still -1 and no acceptor thread; the
// destructor copes with that state.
ConnectProxy::ConnectProxy() {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // sin_port is left at 0, so bind picks a free port, and getsockname then reads the chosen port
    // back into address.
    if (stop_ < 0 || listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    // Started only after port_, listener_ and stop_ are set, since the thread uses them at once.
    acceptor_ = std::thread([this] { accept(); });
}

ConnectProxy::~ConnectProxy() {
    if (stop_ >= 0) {
        // A single eventfd write makes stop_ readable for every poll that watches it: the
        // acceptor, unfinished head reads and open tunnels.
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
    }
    // The acceptor is joined before connections_ is taken, so no thread can be appended after the
    // swap.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and joined outside it, because serve threads lock mutex_ to
        // record request lines.
        connections.swap(connections_);
    }
    for (auto& connection : connections) {
        connection.join();
    }
    // Closed only after every thread is joined, since those threads poll these descriptors.
    if (listener_ >= 0) {
        ::close(listener_);
    }
    if (stop_ >= 0) {
        ::close(stop_);
    }
}

// Returns a copy, so the caller can read it while serve threads keep appending.
std::vector<std::string> ConnectProxy::requestLines() const {
    std::lock_guard lock(mutex_);
    return requestLines_;
}

void ConnectProxy::accept() {
    // Ends when stop fires or poll fails. A failed accept4 just waits again. Each client
    // descriptor is owned and closed by its own serve thread.
    while (waitReadable(listener_, stop_)) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client) {
    std::string head;
    char buffer[16384];
    // Reads until the blank line that ends the head, or until at least 64 KiB have arrived. recv
    // may split the head over several calls or return tunnel bytes after it.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!waitReadable(client, stop_)) {
            ::close(client);
            return;
        }
        const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
        if (received <= 0) {
            ::close(client);
            return;
        }
        head.append(buffer, static_cast<std::size_t>(received));
    }
    // The request line is everything before the first CRLF. It is recorded even when the request
    // is then refused.
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lock(mutex_);
        requestLines_.push_back(line);
    }
    // "CONNECT host:port HTTP/1.1"
    const auto firstSpace = line.find(' ');
    const auto secondSpace = line.find(' ', firstSpace + 1);
    const std::string method = line.substr(0, firstSpace);
    const std::string target = firstSpace == std::string::npos
                                   ? std::string()
                                   : line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // rfind takes the last colon, so only the text after it is read as the port.
    const auto colon = target.rfind(':');
    const std::string host = target.substr(0, colon);
    // With no colon the port is 0, which the check below refuses; atoi also gives 0 for text that
    // is not a number.
    const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    if (method != "CONNECT") {
        sendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        ::close(client);
        return;
    }
    // Only loopback names are tunneled, and the range check keeps the port valid for the 16-bit
    // cast in connectLoopback.
    if ((host != "127.0.0.1" && host != "localhost") || port <= 0 || port > 65535) {
        sendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        ::close(client);
        return;
    }
    const int upstream = connectLoopback(port);
    if (upstream < 0) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        ::close(client);
        return;
    }
    // Counted once the upstream connection exists, before the 200 reply is sent.
    ++tunnels_;
    // Bytes the client sent after the head already belong to the tunnel.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    // The early bytes go upstream only after the 200 reply. If either send fails, the relay is
    // skipped and both sockets are closed.
    if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        sendAll(upstream, early)) {
        pollfd fds[] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_, POLLIN, 0}};
        for (bool open = true; open;) {
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            // Stop is checked before data, so a stopping proxy forwards nothing more.
            if (fds[2].revents != 0) {
                break;
            }
            // Each ready side is read once into the shared buffer and sent whole to the other side
            // before the next poll. An orderly close (recv 0), a recv error or a failed send
            // clears open and ends both directions.
            for (int side = 0; side < 2 && open; ++side) {
                if (fds[side].revents == 0) {
                    continue;
                }
                const ssize_t received = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
                open = received > 0 &&
                       sendAll(fds[1 - side].fd,
                               std::string_view(buffer, static_cast<std::size_t>(received)));
            }
        }
    }
    ::close(upstream);
    ::close(client);
}

}  // namespace tarlo::test
