// The process's sockets on Windows: a socket is a handle, and handles are small multiples of
// four given out lowest first, so the sockets are found by trying the handle values in order
// until a long run of values names no handle.
#include "process_sockets.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

namespace tarlo::emulator::detail {

namespace {

/// Handle values are multiples of four; this many in a row that name no handle end the search.
constexpr std::uintptr_t kHandleStep = 4;
constexpr int kUnusedValuesThatEndTheSearch = 512;

}  // namespace

NativeSocket duplicateConnectedSocket(
    int localPort,
    const std::function<bool(NativeSocket socket, const PeerAddress& peer)>& wanted) {
    int unusedInARow = 0;
    for (std::uintptr_t value = kHandleStep; unusedInARow < kUnusedValuesThatEndTheSearch;
         value += kHandleStep) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) == 0) {
            ++unusedInARow;
            continue;
        }
        unusedInARow = 0;
        const auto socket = static_cast<SOCKET>(value);
        sockaddr_in local{}, remote{};
        int length = sizeof local;
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != localPort) {
            continue;
        }
        length = sizeof remote;
        char text[INET_ADDRSTRLEN] = {};
        if (getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &length) != 0 ||
            inet_ntop(AF_INET, &remote.sin_addr, text, sizeof text) == nullptr) {
            continue;  // the listening socket
        }
        if (!wanted(socket, PeerAddress{text, ntohs(remote.sin_port)})) {
            continue;
        }
        WSAPROTOCOL_INFOW information{};
        if (WSADuplicateSocketW(socket, GetCurrentProcessId(), &information) != 0) {
            return kNoSocket;
        }
        return WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &information,
                          0, 0);
    }
    return kNoSocket;
}

void shutdownSocket(NativeSocket socket) {
    ::shutdown(socket, SD_BOTH);
}

void closeSocket(NativeSocket socket) {
    ::closesocket(socket);
}

bool peerHungUp(NativeSocket socket) {
    // A closed connection reads as its end (0 bytes), a reset one as an error; waiting bytes
    // mean the peer is still there.
    WSAPOLLFD watch{socket, POLLRDNORM, 0};
    if (WSAPoll(&watch, 1, 0) <= 0) {
        return false;
    }
    if ((watch.revents & (POLLHUP | POLLERR)) != 0) {
        return true;
    }
    char byte = 0;
    return ::recv(socket, &byte, 1, MSG_PEEK) <= 0;
}

void ignoreBrokenPipesOnThisThread() {}  // Windows has no SIGPIPE: a write fails instead

}  // namespace tarlo::emulator::detail
