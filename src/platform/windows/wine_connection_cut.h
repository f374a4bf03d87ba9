// Cutting a WinHTTP request's connection under Wine. Closing a request handle is how WinHTTP
// cancels an exchange: Windows closes its connection at once, but Wine's WinHTTP (8.0) lets a
// receive under way run on until the server answers or the receive times out, so the server
// would not see a cancelled request end. Under Wine, the session therefore shuts the request's
// socket down itself before it closes the handle (Wine ends the sending side: the server reads
// the end of the request's stream); the session completes the task without waiting for WinHTTP.
#pragma once

// Winsock first: winhttp.h declares WINHTTP_CONNECTION_INFO only after it.
#include <winsock2.h>
// (then the rest of Windows)
#include <windows.h>
#include <ws2tcpip.h>

#include <winhttp.h>

namespace tarlo::platform::windows_adapter {

/// Whether the program runs under Wine.
bool runsUnderWine();

/// Under Wine: shuts down the socket of the request's connection (found among the process's
/// sockets by the connection's two addresses), so that whatever WinHTTP waits for on it ends
/// now. Does nothing elsewhere, or when the request has no connection yet.
void cutConnectionUnderWine(HINTERNET request);

}  // namespace tarlo::platform::windows_adapter
