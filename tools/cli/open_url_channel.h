// The channel through which `tarlo open-url URL`, run by the desktop's scheme handler, hands the
// address the wallet opened to the `tarlo login` or `tarlo sign` that waits for it: a Unix
// domain socket that only the user can reach.
//
// Protocol: the client connects, writes the address and "\n", and reads one line back:
// "accepted" (it carried the redirect URI and the round trip goes on) or "ignored".
#pragma once

#include <optional>
#include <string>

namespace tarlo::cli {

/// $XDG_RUNTIME_DIR/tarlo/open-url.sock, or /tmp/tarlo-<uid>/open-url.sock without
/// XDG_RUNTIME_DIR. Makes the folder (mode 0700) when needed; no value, with the reason in
/// `error`, when the folder cannot be made or belongs to someone else or is open to others.
std::optional<std::string> openURLSocketPath(std::string* error);

/// The listening end, held by the waiting program. One listener per user at a time.
class OpenURLListener {
public:
    OpenURLListener() = default;
    ~OpenURLListener();  // closes and removes the socket
    OpenURLListener(const OpenURLListener&) = delete;
    OpenURLListener& operator=(const OpenURLListener&) = delete;

    /// Binds and listens. False, with the reason in `error`, when another program already
    /// listens there or the socket cannot be made. A socket file left behind is replaced.
    bool listen(std::string* error);
    /// The listening socket (non-blocking), -1 before listen().
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    /// Accepts one client and reads its address (bounded wait); no value when it sent none.
    /// `client` receives the connection to answer with reply().
    std::optional<std::string> acceptAddress(int* client) const;
    /// Writes the answer line and closes the connection.
    static void reply(int client, bool accepted);

private:
    int fd_ = -1;
    std::string path_;
};

/// What became of an address handed over by `tarlo open-url`.
enum class Delivery { accepted, ignored, nobodyWaiting, failed };

/// Hands the address to the waiting program; `detail` gets a reason for failures.
Delivery sendOpenURL(const std::string& address, std::string* detail);

}  // namespace tarlo::cli
