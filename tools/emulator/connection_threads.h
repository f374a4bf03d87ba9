// The task queue the emulator gives cpp-httplib: one thread per accepted connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "httplib_config.h"
#include "process_sockets.h"

namespace tarlo::emulator::detail {

// Runs each connection accepted by an httplib server on its own thread, so that any number of
// clients can hold keep-alive connections at once, and counts the connections.
//
// httplib hands over only a closure per accepted socket. To be able to end connections that a
// client keeps open, enqueue() finds the socket just accepted (the one connected to `localPort`
// that it does not know yet) and keeps a duplicate of it; shutdown() shuts those sockets down,
// which ends httplib's wait for the next request at once, then joins the threads. A client that
// goes away cannot kill the process (the connection threads block SIGPIPE where it exists).
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(int localPort, std::atomic<std::size_t>& acceptedCount);
    ~ConnectionThreads() override;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Called by httplib's listening thread once per accepted connection.
    void enqueue(std::function<void()> serveConnection) override;
    // Called by httplib once it stopped accepting: ends open connections and joins their threads.
    void shutdown() override;

private:
    struct Connection {
        NativeSocket socket = kNoSocket;  // httplib's socket when the connection was accepted
        PeerAddress peer;
        NativeSocket watch = kNoSocket;  // our duplicate of it, closed when the connection ends
        bool finished = false;
        std::thread thread;
    };

    void watchAcceptedSocket(Connection& connection) const;  // requires mutex_
    void joinFinished();                                     // requires mutex_
    void finish(std::uint64_t id);

    const int localPort_;
    std::atomic<std::size_t>& acceptedCount_;
    std::mutex mutex_;
    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t nextId_ = 0;
    bool shutDown_ = false;
};

}  // namespace tarlo::emulator::detail
