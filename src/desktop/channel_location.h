// Where the redirect channel of a host lives: a Unix socket in a folder that only the user can
// reach, named after the bundle identifier, with a lock file that says whether a listener owns it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>
#include <vector>

#include "tarlo/desktop/desktop_error.h"

namespace tarlo::desktop::detail {

struct ChannelLocation {
    std::string folder;      ///< one of the folders channelLocations() gives
    std::string socketPath;  ///< <folder>/<key>.redirect.sock
    std::string lockPath;    ///< <folder>/<key>.redirect.lock
};

/// The places the channel of the bundle identifier (whatever its case) may be, in the order the
/// listener takes them and the forwarder tries them: $XDG_RUNTIME_DIR/tarlo alone, when
/// $XDG_RUNTIME_DIR is a folder of the user's that no one else can reach; else
/// <temporary folder>/tarlo-<uid>, then $XDG_STATE_HOME/tarlo/redirect (by default
/// ~/.local/state/tarlo/redirect), for when another user took the temporary folder's name
/// first (anyone can make a folder in /tmp).
std::vector<ChannelLocation> channelLocations(std::string_view bundleIdentifier);

/// The first of channelLocations().
ChannelLocation channelLocation(std::string_view bundleIdentifier);

/// A socket address for `path`. A path too long for a socket address is reached through the
/// folder opened as `*folderFd` (/proc/self/fd/N/name); the caller closes `*folderFd` (-1 when
/// none was needed) once bound or connected.
bool socketAddress(const std::string& path, sockaddr_un* address, int* folderFd,
                   std::string* error);

/// The user id of the process at the other end of a connected Unix socket; -1 when unknown.
long peerUserId(int fd);

}  // namespace tarlo::desktop::detail
