// The process's sockets on Linux: the descriptors listed in /proc/self/fd.
#include "process_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace tarlo::emulator::detail {

// Walks /proc/self/fd and keeps descriptors whose local IPv4 port matches and that have a peer,
// then asks `wanted` about each one. The first accepted descriptor is duplicated with
// close-on-exec, so the caller owns a descriptor apart from httplib's.
NativeSocket duplicateConnectedSocket(
    int localPort,
    const std::function<bool(NativeSocket socket, const PeerAddress& peer)>& wanted) {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return kNoSocket;
    }
    int found = kNoSocket;
    const int directoryFd = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", any other name that is not a whole number, and the directory's own
        // descriptor, which readdir holds open.
        if (end == entry->d_name || *end != '\0' || fd == directoryFd) {
            continue;
        }
        sockaddr_in local{}, remote{};
        socklen_t length = sizeof local;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != localPort) {
            continue;
        }
        length = sizeof remote;
        char text[INET_ADDRSTRLEN] = {};
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &length) != 0 ||
            inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text) == nullptr) {
            continue;  // the listening socket
        }
        if (wanted(static_cast<int>(fd), PeerAddress{text, ntohs(remote.sin_port)})) {
            // On failure F_DUPFD_CLOEXEC returns -1, the value of kNoSocket here.
            found = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
            break;
        }
    }
    closedir(directory);
    return found;
}

void shutdownSocket(NativeSocket socket) {
    ::shutdown(socket, SHUT_RDWR);
}

void closeSocket(NativeSocket socket) {
    ::close(socket);
}

bool peerHungUp(NativeSocket socket) {
    // POLLRDHUP reports that the peer shut down its writing side. POLLHUP and POLLERR are reported
    // even when not requested, and the zero timeout makes the check immediate.
    pollfd watch{socket, POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ignoreBrokenPipesOnThisThread() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    // Blocking the signal, rather than ignoring it, limits the change to this thread; writes to a
    // closed peer then fail with EPIPE instead.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace tarlo::emulator::detail
