/*
 * Works out the per-user XDG folders, the home folder and the temporary folder from environment
 * variables. A variable counts only when it is an absolute path, and its trailing slashes are
 * removed. The data, config and state folders fall back to fixed paths under the home folder,
 * which itself falls back to the password database; the runtime folder has no fallback, and the
 * temporary folder falls back to /tmp.
 */
#include "platform/linux/base_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarlo::platform::linux_adapter {

namespace {

std::optional<std::string> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    // An unset, empty or relative value counts as absent.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    std::string path(value);
    // "/home/u//" becomes "/home/u", while "/" stays "/".
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::optional<std::string> variableOrHome(const char* name, const char* underHome) {
    if (auto path = absoluteVariable(name)) {
        return path;
    }
    auto home = homeFolder();
    if (!home) {
        return std::nullopt;
    }
    // A home of "/" gives "/.local/share" rather than "//.local/share".
    return (*home == "/" ? std::string() : *home) + underHome;
}

}  // namespace

std::optional<std::string> homeFolder() {
    if (auto home = absoluteVariable("HOME")) {
        return home;
    }
    // sysconf may report no limit (-1); 16384 bytes is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A lookup error, an unknown user, or a missing or relative home entry all give no value.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

std::optional<std::string> dataHome() {
    return variableOrHome("XDG_DATA_HOME", "/.local/share");
}

std::optional<std::string> configHome() {
    return variableOrHome("XDG_CONFIG_HOME", "/.config");
}

std::optional<std::string> stateHome() {
    return variableOrHome("XDG_STATE_HOME", "/.local/state");
}

std::optional<std::string> runtimeFolder() {
    return absoluteVariable("XDG_RUNTIME_DIR");
}

std::string temporaryFolder() {
    return absoluteVariable("TMPDIR").value_or("/tmp");
}

}  // namespace tarlo::platform::linux_adapter
