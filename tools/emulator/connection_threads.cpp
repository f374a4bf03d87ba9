#include "connection_threads.h"

#include <csignal>
#include <cstdlib>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarlo::emulator::detail {
namespace {

bool samePeer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

void blockSigpipeOnThisThread() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

ConnectionThreads::ConnectionThreads(int localPort, std::atomic<std::size_t>& acceptedCount)
    : localPort_(localPort), acceptedCount_(acceptedCount) {}

ConnectionThreads::~ConnectionThreads() {
    shutdown();
}

int ConnectionThreads::findAcceptedSocket(sockaddr_in* peer) const {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    int found = -1;
    const int directoryFd = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == directoryFd) {
            continue;
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != localPort_) {
            continue;
        }
        sockaddr_in remote{};
        length = sizeof remote;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &length) != 0) {
            continue;  // the listening socket
        }
        bool known = false;
        for (const auto& [id, connection] : connections_) {
            if (connection.watch == fd ||
                (connection.socket == fd && samePeer(connection.peer, remote))) {
                known = true;
                break;
            }
        }
        if (!known) {
            found = static_cast<int>(fd);
            *peer = remote;
            break;
        }
    }
    closedir(directory);
    return found;
}

void ConnectionThreads::joinFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second.finished) {
            it->second.thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void ConnectionThreads::enqueue(std::function<void()> serveConnection) {
    acceptedCount_.fetch_add(1);
    std::lock_guard lock(mutex_);
    joinFinished();
    const std::uint64_t id = nextId_++;
    Connection& connection = connections_[id];
    connection.socket = findAcceptedSocket(&connection.peer);
    if (connection.socket >= 0) {
        connection.watch = fcntl(connection.socket, F_DUPFD_CLOEXEC, 0);
    }
    if (shutDown_ && connection.watch >= 0) {
        ::shutdown(connection.watch, SHUT_RDWR);
    }
    connection.thread = std::thread([this, id, serve = std::move(serveConnection)] {
        blockSigpipeOnThisThread();
        serve();
        finish(id);
    });
}

void ConnectionThreads::finish(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    if (it->second.watch >= 0) {
        ::close(it->second.watch);
        it->second.watch = -1;
    }
    it->second.finished = true;
}

void ConnectionThreads::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        for (auto& [id, connection] : connections_) {
            if (connection.watch >= 0) {
                ::shutdown(connection.watch, SHUT_RDWR);
            }
            if (connection.thread.joinable()) {
                threads.push_back(std::move(connection.thread));
            }
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::lock_guard lock(mutex_);
    connections_.clear();
}

}  // namespace tarlo::emulator::detail
