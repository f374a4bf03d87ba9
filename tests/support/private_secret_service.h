// A Secret Service of the test's own: a private session bus (dbus-daemon) and gnome-keyring-daemon
// with a fresh "login" keyring unlocked by a password fed on standard input, in a temporary
// folder. Needs no session of the machine (works as root on a bare CI machine).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarlo::test {

/// The result of a child program run to its end.
struct ProgramRun {
    int exitCode = -1;   ///< -1 when it could not be started or did not end in time
    std::string output;  ///< standard output and standard error, interleaved
};

/// Runs `argv` with the environment `environment` (the whole environment), standard input fed
/// from `input`, at most `timeoutSeconds` long (then killed).
ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment,
                      const std::string& input = {}, int timeoutSeconds = 30);

/// This process's environment as a map.
std::map<std::string, std::string> currentEnvironment();

class PrivateSecretService {
public:
    PrivateSecretService();
    /// Stops both daemons, restores the environment and removes the folder.
    ~PrivateSecretService();
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    /// Starts the bus and, when `withKeyring`, the keyring daemon, and waits (bounded) until the
    /// Secret Service answers. Points this process's DBUS_SESSION_BUS_ADDRESS at the bus. The
    /// bus activates nothing: a stopped keyring daemon stays stopped. False with `error` set when
    /// something is missing or does not start.
    bool start(std::string* error, bool withKeyring = true);

    /// Kills the keyring daemon (the bus stays).
    void stopKeyring();
    /// Kills the bus (and with it every connection to it).
    void stopBus();

    /// Locks the "login" collection (as the keyring's "Lock" menu item does).
    bool lockLoginKeyring(std::string* output = nullptr);

    const std::string& busAddress() const { return busAddress_; }
    const std::string& folder() const { return folder_; }
    /// The environment of a child process that uses this service: this process's environment
    /// with the bus address, HOME and the XDG folders of the sandbox.
    std::map<std::string, std::string> environment() const;

private:
    std::string folder_;
    std::string busAddress_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
    std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

}  // namespace tarlo::test
