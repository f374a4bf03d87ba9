/*
 * Finds the socket behind a WinHTTP request's connection and shuts it down, but only when the
 * program runs under Wine. WinHTTP gives the connection's local and remote addresses. The loop
 * then walks the process's handle values and tests each live handle as a socket against both
 * addresses. The first match is shut down and ends the search. runsUnderWine decides once per
 * process.
 */
#include "platform/windows/wine_connection_cut.h"

#include <cstdint>
#include <cstring>

namespace tarlo::platform::windows_adapter {

namespace {

/// Handle values are multiples of four, given out lowest first: this many in a row that name
/// no handle end the search.
constexpr std::uintptr_t kHandleStep = 4;
constexpr int kUnusedValuesThatEndTheSearch = 512;

// Only family, port and address are compared, so IPv6 flow information and scope never affect the
// match. Any family other than IPv4 or IPv6 never matches.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}

}  // namespace

bool runsUnderWine() {
    // Computed once, on the first call. Only Wine's ntdll exports wine_get_version, so finding
    // that export identifies Wine.
    static const bool wine = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

void cutConnectionUnderWine(HINTERNET request) {
    if (!runsUnderWine()) {
        return;
    }
    WINHTTP_CONNECTION_INFO connection{};
    connection.cbSize = sizeof connection;
    DWORD size = sizeof connection;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &connection, &size)) {
        return;  // not connected (yet, or any more)
    }
    // The scan starts at 4, since 0 names no handle. The counter resets on every live handle, so
    // the search ends only after 512 unused values in a row, that is 2048 past the last live
    // handle seen.
    int unusedInARow = 0;
    for (std::uintptr_t value = kHandleStep; unusedInARow < kUnusedValuesThatEndTheSearch;
         value += kHandleStep) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) == 0) {
            ++unusedInARow;
            continue;
        }
        unusedInARow = 0;
        // Not every live handle is a socket. getsockname fails on the others, and the continue
        // below skips them.
        const auto socket = static_cast<SOCKET>(value);
        sockaddr_storage local{}, remote{};
        int length = sizeof local;
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            !sameAddress(local, connection.LocalAddress)) {
            continue;
        }
        length = sizeof remote;
        // The remote address is checked as well, so a socket that shares the local address but
        // talks to another peer is left alone. SD_BOTH ends sending and receiving.
        if (getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &length) == 0 &&
            sameAddress(remote, connection.RemoteAddress)) {
            ::shutdown(socket, SD_BOTH);
            return;
        }
    }
}

}  // namespace tarlo::platform::windows_adapter
