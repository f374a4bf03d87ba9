// The emulator's view of the TCP sockets its httplib server owns. httplib hands a server only a
// closure per accepted connection and a request only its addresses; to end a connection a client
// keeps open, or to see that a client hung up while an answer is held back, the emulator finds
// the socket among the process's own by its addresses and keeps a duplicate of it.
#pragma once

#include <functional>
#include <string>

#include "httplib_config.h"

namespace tarlo::emulator::detail {

using NativeSocket = ::socket_t;  // cpp-httplib's: a descriptor, or a SOCKET on Windows
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;

/// The IPv4 address and port of a connection's peer, as httplib reports them.
struct PeerAddress {
    std::string address;  // dotted text, e.g. "127.0.0.1"
    int port = 0;

    bool operator==(const PeerAddress&) const = default;
};

/// A duplicate of the first connected IPv4 socket of this process whose local port is
/// `localPort` and for which `wanted` (given the socket and its peer) answers true; kNoSocket
/// when there is none. The duplicate stays valid after httplib closes its own, until
/// closeSocket().
NativeSocket duplicateConnectedSocket(
    int localPort, const std::function<bool(NativeSocket socket, const PeerAddress& peer)>& wanted);

/// Ends both directions of the connection: a thread waiting on it (httplib's wait for the next
/// request) wakes at once.
void shutdownSocket(NativeSocket socket);
void closeSocket(NativeSocket socket);

/// Whether the peer has closed or reset the connection (without waiting).
bool peerHungUp(NativeSocket socket);

/// Keeps a peer that goes away from ending the process while the calling thread writes to it
/// (SIGPIPE where there is such a signal).
void ignoreBrokenPipesOnThisThread();

}  // namespace tarlo::emulator::detail
