/*
 * Works out where a host's redirect socket and lock file live, and builds the socket address used
 * to bind or connect to them. channelLocations returns the runtime folder alone when it is
 * private; otherwise it returns the per-uid temporary folder, then the state folder. socketAddress
 * gets round the sun_path length limit through a /proc/self/fd path of the opened folder, and
 * peerUserId reads the uid of the connected process.
 */
#include "desktop/channel_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "desktop/host_identity.h"
#include "platform/file_names.h"
#include "platform/linux/base_directories.h"
#include "platform/linux/user_files.h"

namespace tarlo::desktop::detail {

namespace linux_adapter = platform::linux_adapter;

namespace {

ChannelLocation locationIn(const std::string& folder, std::string_view bundleIdentifier) {
    // Host names are case-insensitive and the bundle identifier comes back as the redirect URI's
    // host: the channel's name does not depend on its case.
    std::string lower(bundleIdentifier);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Example: a folder F and the identifier Com.Example.App give
    // F/<fileNameFor("com.example.app")>.redirect, followed by .sock for the socket and .lock for
    // the lock file.
    std::string base = folder + "/" + platform::fileNameFor(lower) + ".redirect";
    return ChannelLocation{folder, base + ".sock", base + ".lock"};
}

}  // namespace

std::vector<ChannelLocation> channelLocations(std::string_view bundleIdentifier) {
    std::string ignored;
    auto runtime = linux_adapter::runtimeFolder();
    // isPrivateFolder's error text is discarded. A runtime folder that fails the check simply
    // falls through to the other two places.
    if (runtime && linux_adapter::isPrivateFolder(*runtime, &ignored)) {
        return {locationIn(*runtime + "/tarlo", bundleIdentifier)};
    }
    // The uid in the name keeps users apart in the shared temporary folder. The state folder is
    // added only when stateHome() gives one, so this branch yields one or two entries.
    std::vector<ChannelLocation> locations = {
        locationIn(linux_adapter::temporaryFolder() + "/tarlo-" + std::to_string(::getuid()),
                   bundleIdentifier)};
    if (auto state = linux_adapter::stateHome()) {
        locations.push_back(locationIn(*state + "/tarlo/redirect", bundleIdentifier));
    }
    return locations;
}

ChannelLocation channelLocation(std::string_view bundleIdentifier) {
    // front() never meets an empty vector, because each branch of channelLocations puts at least
    // one entry in.
    return channelLocations(bundleIdentifier).front();
}

bool socketAddress(const std::string& path, sockaddr_un* address, int* folderFd,
                   std::string* error) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    *folderFd = -1;
    std::string usable = path;
    // sun_path must also hold the terminating NUL, hence the check with >=.
    if (usable.size() >= sizeof address->sun_path) {
        auto slash = path.find_last_of('/');
        std::string folder = path.substr(0, slash);
        *folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (*folderFd < 0) {
            *error = linux_adapter::describeErrno(folder);
            return false;
        }
        // The kernel resolves /proc/self/fd/N to the opened folder, so only the final name has to
        // fit. Example: fd 7 and the name /x.redirect.sock give /proc/self/fd/7/x.redirect.sock.
        usable = "/proc/self/fd/" + std::to_string(*folderFd) + path.substr(slash);
        // The folder descriptor is closed here because the caller receives -1 and will not close
        // it.
        if (usable.size() >= sizeof address->sun_path) {
            ::close(*folderFd);
            *folderFd = -1;
            *error = path + ": the socket's name is too long";
            return false;
        }
    }
    // Copies the terminating NUL as well; the length checks above leave room for it.
    std::memcpy(address->sun_path, usable.c_str(), usable.size() + 1);
    return true;
}

long peerUserId(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The returned length is checked too, so a credentials structure the kernel did not fill
    // completely is reported as -1.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return -1;
    }
    return static_cast<long>(credentials.uid);
}

}  // namespace tarlo::desktop::detail
