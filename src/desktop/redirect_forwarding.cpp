#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "desktop/channel_location.h"
#include "desktop/channel_wire.h"
#include "desktop/host_identity.h"
#include "platform/linux/user_files.h"
#include "tarlo/desktop/redirect_channel.h"

namespace tarlo::desktop {

namespace linux_adapter = platform::linux_adapter;

namespace {

using Clock = std::chrono::steady_clock;

/// Closes the socket when the forwarding ends, however it ends.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

/// Waits until the socket is ready for `events` or the deadline passes.
bool waitUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

DesktopError noAnswer(std::chrono::milliseconds timeout) {
    return DesktopError(DesktopErrorCode::noAnswer, "the waiting process did not answer within " +
                                                        std::to_string(timeout.count()) + " ms");
}

enum class Reached {
    noFolder,        ///< the folder does not exist: nobody listens there
    unusableFolder,  ///< the folder cannot be the user's channel folder: a listener passed it by
    nobodyThere,     ///< the folder is the user's, but no process listens in it
    connected,       ///< connected to a process of this user
};

/// Connects `fd` to the channel's socket in `location`. A folder that cannot be looked at, or is
/// not the user's alone, is unusableFolder with the reason in `unusable` (the listener passed it
/// by as well). Fails with wrongPeer, busy or fileSystem.
DesktopResult<Reached> connectAt(const detail::ChannelLocation& location, int fd,
                                 std::optional<DesktopError>& unusable) {
    struct stat info {};
    if (::lstat(location.folder.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return Reached::noFolder;
        }
        unusable = DesktopError(DesktopErrorCode::fileSystem,
                                linux_adapter::describeErrno(location.folder));
        return Reached::unusableFolder;
    }
    std::string error;
    if (!linux_adapter::isPrivateFolder(location.folder, &error)) {
        unusable = DesktopError(DesktopErrorCode::unsafeFolder, error);
        return Reached::unusableFolder;
    }
    sockaddr_un socketAddr{};
    int folderFd = -1;
    if (!detail::socketAddress(location.socketPath, &socketAddr, &folderFd, &error)) {
        return DesktopError(DesktopErrorCode::fileSystem, error);
    }
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&socketAddr), sizeof socketAddr);
    int connectError = errno;
    if (folderFd >= 0) {
        ::close(folderFd);
    }
    if (connected != 0) {
        if (connectError == ENOENT || connectError == ECONNREFUSED) {
            return Reached::nobodyThere;
        }
        if (connectError == EAGAIN) {
            return DesktopError(DesktopErrorCode::busy,
                                "the waiting process has too many senders in hand");
        }
        errno = connectError;
        return DesktopError(DesktopErrorCode::fileSystem,
                            linux_adapter::describeErrno(location.socketPath));
    }
    if (detail::peerUserId(fd) != static_cast<long>(::getuid())) {
        return DesktopError(DesktopErrorCode::wrongPeer,
                            location.socketPath + " is served by another user's process");
    }
    return Reached::connected;
}

/// Sends the address on the connection and reads the answer.
DesktopResult<ForwardOutcome> exchange(const Connection& connection, std::string_view address,
                                       Clock::time_point deadline,
                                       std::chrono::milliseconds timeout) {
    std::string line = std::string(address) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        if (!waitUntil(connection.fd(), POLLOUT, deadline)) {
            return noAnswer(timeout);
        }
        ssize_t n = ::send(connection.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            break;  // closed before it took everything: it may have answered "busy" already
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(connection.fd(), SHUT_WR);

    detail::LineCollector answer(detail::kMaxAnswerBytes);
    while (answer.state() == detail::LineCollector::State::collecting) {
        if (!waitUntil(connection.fd(), POLLIN, deadline)) {
            return noAnswer(timeout);
        }
        char buffer[256];
        ssize_t n = ::read(connection.fd(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            // The end, or a reset after the answer (the listener closed with bytes unread).
            answer.finish();
            break;
        }
        answer.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    auto parsed = answer.state() == detail::LineCollector::State::complete
                      ? detail::parseAnswer(answer.line())
                      : std::nullopt;
    if (!parsed) {
        return DesktopError(DesktopErrorCode::noAnswer,
                            "the waiting process ended the connection without an answer");
    }
    switch (*parsed) {
        case detail::ChannelAnswer::accepted:
            return ForwardOutcome::delivered;
        case detail::ChannelAnswer::ignored:
            return ForwardOutcome::ignored;
        case detail::ChannelAnswer::busy:
            break;
    }
    return DesktopError(DesktopErrorCode::busy,
                        "the waiting process has too many addresses in hand; try again");
}

}  // namespace

DesktopResult<ForwardOutcome> forwardRedirect(std::string_view address,
                                              std::chrono::milliseconds timeout) {
    auto bundle = detail::configuredBundleIdentifier();
    if (!bundle) {
        return bundle.error();
    }
    if (!detail::isSendableAddress(address)) {
        return DesktopError(DesktopErrorCode::badAddress,
                            "the address cannot be forwarded: it is empty, longer than " +
                                std::to_string(detail::kMaxAddressBytes) +
                                " bytes, or holds a line break or a NUL");
    }
    auto deadline = Clock::now() + timeout;
    // The listener took the first of these places it could have as the user's alone.
    std::optional<DesktopError> unusable;
    bool privateFolderSeen = false;
    for (const auto& location : detail::channelLocations(bundle.value())) {
        Connection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (connection.fd() < 0) {
            return DesktopError(DesktopErrorCode::fileSystem,
                                linux_adapter::describeErrno("socket"));
        }
        std::optional<DesktopError> passedBy;
        auto reached = connectAt(location, connection.fd(), passedBy);
        if (!reached) {
            return reached.error();
        }
        if (reached.value() == Reached::unusableFolder) {
            if (!unusable) {
                unusable = std::move(passedBy);
            }
            continue;
        }
        if (reached.value() == Reached::noFolder) {
            continue;
        }
        privateFolderSeen = true;
        if (reached.value() == Reached::connected) {
            return exchange(connection, address, deadline, timeout);
        }
    }
    if (unusable && !privateFolderSeen) {
        return *unusable;
    }
    return ForwardOutcome::noInstanceWaiting;
}

}  // namespace tarlo::desktop
