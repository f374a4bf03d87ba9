/*
 * Hands an address from one tarlo process to another over a Unix domain socket kept in a folder
 * only the user can reach. openURLSocketPath picks and checks that folder. OpenURLListener::listen
 * probes for a live listener, replaces a socket file left behind, and binds a non-blocking socket.
 * The waiting program then calls acceptAddress per client, which reads one line, and answers it
 * with reply. sendOpenURL is the other end: it connects, writes the address and a newline, closes
 * its write half and reads the one-line answer, with every read and write bounded by kIOTimeoutMs.
 */
#include "open_url_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tarlo::cli {

namespace {

// Caps what readLine gathers; the size is checked before each 1024-byte read, so the text can
// exceed this by up to one buffer.
constexpr std::size_t kMaxAddress = 16 * 1024;
// Bounds one whole readLine, and each wait for writability in writeAll, in milliseconds.
constexpr int kIOTimeoutMs = 5000;

/// Makes the folder when missing and checks that only the user can reach it.
bool privateFolder(const std::string& path, std::string* error) {
    // EEXIST is accepted because the folder may already exist; the owner and mode checks below
    // then decide whether it can be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test instead
    // of passing with its target's mode.
    if (::lstat(path.c_str(), &info) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    // Any group or other permission bit fails the check: mode 0700 passes, 0750 does not.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        *error = path + " is not a folder that only this user can reach";
        return false;
    }
    return true;
}

bool socketAddress(const std::string& path, sockaddr_un* address, std::string* error) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The >= leaves room for the terminating NUL, which the memcpy below copies along with the
    // path.
    if (path.size() >= sizeof address->sun_path) {
        *error = path + ": the path is too long for a socket";
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

/// Waits until the socket is ready for `events`, at most `timeoutMs`.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        // An interrupted poll is retried with the full timeout. A positive count also covers
        // hangup and error events, which the following read or send then reports.
        int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

/// Reads until "\n", the end of the stream, or the limit (bounded in time).
std::optional<std::string> readLine(int fd) {
    std::string text;
    char buffer[1024];
    // One deadline covers every read of the line, so a peer that sends a byte at a time cannot
    // hold the call past five seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIOTimeoutMs);
    while (text.size() < kMaxAddress) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left))) {
            return std::nullopt;
        }
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // Zero is the end of the stream; any other error also ends the line with what was read so
        // far.
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos) {
            break;
        }
    }
    auto end = text.find('\n');
    if (end != std::string::npos) {
        text.resize(end);
    }
    // Trailing carriage returns and spaces are dropped, so a line sent with CR LF yields the bare
    // address.
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    // An empty or blank line counts as no address, the same as a timeout or a failed wait.
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        if (!waitFor(fd, POLLOUT, kIOTimeoutMs)) {
            return false;
        }
        // MSG_NOSIGNAL makes a peer that already closed an error return instead of a SIGPIPE that
        // would end the program.
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> openURLSocketPath(std::string* error) {
    std::string folder;
    // An unset or empty XDG_RUNTIME_DIR falls back to /tmp; for uid 1000 the socket is then
    // /tmp/tarlo-1000/open-url.sock.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        folder = std::string(runtime) + "/tarlo";
    } else {
        folder = "/tmp/tarlo-" + std::to_string(::getuid());
    }
    if (!privateFolder(folder, error)) {
        return std::nullopt;
    }
    return folder + "/open-url.sock";
}

OpenURLListener::~OpenURLListener() {
    // fd_ stays -1 unless listen() succeeded, so a listener that never bound removes no file.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

bool OpenURLListener::listen(std::string* error) {
    auto path = openURLSocketPath(error);
    if (!path) {
        return false;
    }
    sockaddr_un address{};
    if (!socketAddress(*path, &address, error)) {
        return false;
    }
    // A program that still listens answers a connection; a socket file left behind does not.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // When the probe socket cannot be created, the check is skipped and the file is unlinked
    // regardless.
    if (probe >= 0) {
        bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (alive) {
            *error = "another tarlo already waits for the wallet (" + *path + ")";
            return false;
        }
    }
    ::unlink(path->c_str());
    // Non-blocking, so acceptAddress returns at once with no value when no client is pending.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        *error = *path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::chmod(path->c_str(), 0600);
    // fd_ and path_ are set only on full success, which is what ties the destructor's unlink to
    // fd_.
    fd_ = fd;
    path_ = *path;
    return true;
}

std::optional<std::string> OpenURLListener::acceptAddress(int* client) const {
    *client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (*client < 0) {
        return std::nullopt;
    }
    auto address = readLine(*client);
    // A client that sent nothing usable still gets "ignored", and *client becomes -1 so the caller
    // has nothing left to answer.
    if (!address) {
        reply(*client, false);
        *client = -1;
    }
    return address;
}

void OpenURLListener::reply(int client, bool accepted) {
    if (client < 0) {
        return;
    }
    writeAll(client, accepted ? "accepted\n" : "ignored\n");
    ::close(client);
}

Delivery sendOpenURL(const std::string& address, std::string* detail) {
    auto path = openURLSocketPath(detail);
    if (!path) {
        return Delivery::failed;
    }
    sockaddr_un socketAddr{};
    if (!socketAddress(*path, &socketAddr, detail)) {
        return Delivery::failed;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *detail = std::string("socket: ") + std::strerror(errno);
        return Delivery::failed;
    }
    // Every connect failure, such as a missing socket file or one nobody listens on, is reported
    // as nobody waiting rather than as a failure.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&socketAddr), sizeof socketAddr) != 0) {
        *detail = *path + ": " + std::strerror(errno);
        ::close(fd);
        return Delivery::nobodyWaiting;
    }
    if (!writeAll(fd, address + "\n")) {
        *detail = "the waiting program did not take the address";
        ::close(fd);
        return Delivery::failed;
    }
    ::shutdown(fd, SHUT_WR);
    auto answer = readLine(fd);
    ::close(fd);
    if (!answer) {
        *detail = "the waiting program did not answer";
        return Delivery::failed;
    }
    // Only the exact line "accepted" counts; any other answer is treated as ignored.
    return *answer == "accepted" ? Delivery::accepted : Delivery::ignored;
}

}  // namespace tarlo::cli
