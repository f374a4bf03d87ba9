/*
 * Implements the thread-per-connection queue. enqueue counts the connection, reaps finished
 * threads, records a duplicate of the newly accepted socket and starts a thread that serves the
 * connection and then calls finish. finish closes the duplicate and marks the entry finished, so
 * that the next enqueue joins and erases it. shutdown shuts down every open duplicate, joins all
 * threads outside the lock and empties the map. mutex_ guards connections_, nextId_ and shutDown_;
 * acceptedCount_ is atomic and is updated outside the lock.
 */
#include "connection_threads.h"

#include <utility>
#include <vector>

namespace tarlo::emulator::detail {

ConnectionThreads::ConnectionThreads(int localPort, std::atomic<std::size_t>& acceptedCount)
    : localPort_(localPort), acceptedCount_(acceptedCount) {}

ConnectionThreads::~ConnectionThreads() {
    shutdown();
}

void ConnectionThreads::watchAcceptedSocket(Connection& connection) const {
    connection.watch =
        duplicateConnectedSocket(localPort_, [&](NativeSocket socket, const PeerAddress& peer) {
            for (const auto& [id, known] : connections_) {
                if (known.watch == socket || (known.socket == socket && known.peer == peer)) {
                    return false;
                }
            }
            connection.socket = socket;
            connection.peer = peer;
            return true;
        });
}

// A finished thread has already left finish and is about to return, so join waits only briefly.
// Reaping here keeps the map from growing with every connection.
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
    // Every accepted connection is counted, including those that arrive after shutdown.
    acceptedCount_.fetch_add(1);
    std::lock_guard lock(mutex_);
    joinFinished();
    const std::uint64_t id = nextId_++;
    Connection& connection = connections_[id];
    watchAcceptedSocket(connection);
    // A connection accepted after shutdown has its duplicate shut down at once, so its thread does
    // not wait for a request that would hold shutdown's joins.
    if (shutDown_ && connection.watch != kNoSocket) {
        shutdownSocket(connection.watch);
    }
    // The thread captures the id rather than the entry, because joinFinished or shutdown may erase
    // the entry.
    connection.thread = std::thread([this, id, serve = std::move(serveConnection)] {
        ignoreBrokenPipesOnThisThread();
        serve();
        finish(id);
    });
}

void ConnectionThreads::finish(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    // shutdown clears the map after joining, but a thread that is still ending can find its entry
    // already gone.
    if (it == connections_.end()) {
        return;
    }
    if (it->second.watch != kNoSocket) {
        closeSocket(it->second.watch);
        it->second.watch = kNoSocket;
    }
    it->second.finished = true;
}

void ConnectionThreads::shutdown() {
    // Threads are moved out and joined without mutex_, because each thread's finish takes mutex_;
    // joining under the lock would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        for (auto& [id, connection] : connections_) {
            if (connection.watch != kNoSocket) {
                shutdownSocket(connection.watch);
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
