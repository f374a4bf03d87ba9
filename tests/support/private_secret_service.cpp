/*
 * Starts a private D-Bus session bus, optionally with gnome-keyring-daemon, for tests that store
 * secrets. start() checks that the tools exist, makes a temporary tree and bus config, spawns
 * dbus-daemon and waits for its socket. It then spawns the keyring and polls it with dbus-send
 * until the default alias names the login collection. Children get an explicit environment from
 * environment(), and runProgram() runs short commands with piped input, captured output and a
 * timeout. The destructor stops the keyring and then the bus, restores the saved variables and
 * removes the tree.
 */
#include "support/private_secret_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace tarlo::test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow from texts, which must outlive the result and stay unresized. The trailing
// null ends the array, as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Builds one NAME=VALUE string per entry, in name order because the source is a std::map.
std::vector<std::string> environmentTexts(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> texts;
    for (const auto& [name, value] : environment) {
        texts.push_back(name + "=" + value);
    }
    return texts;
}

/// Starts `argv`; standard input from `stdinFd` (-1: /dev/null), standard output and error to
/// `outFd` (-1: /dev/null). The descriptors are left open in this process.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
            int stdinFd, int outFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    } else {
        // With -1 the child's standard input is /dev/null rather than the test's own standard
        // input.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        // Standard output and error share one descriptor, so both end up in one interleaved
        // stream.
        posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    auto env = environmentTexts(environment);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(env);
    pid_t pid = -1;
    // A nonzero return means the child was not started, which is reported as -1.
    if (posix_spawnp(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(),
                     envPointers.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/// Ends a child: SIGTERM, then SIGKILL after 5 s.
void stopChild(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Polls every 10 ms with WNOHANG, so a child that exits on SIGTERM is reaped soon after.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reset to -1, so a later call for the same child, such as from the destructor, does nothing.
    pid = -1;
}

bool exists(const std::string& program) {
    const char* path = std::getenv("PATH");
    // Walks PATH, or /usr/bin:/bin when it is unset, one folder at a time, skipping empty entries.
    // For "/usr/bin::/bin" the folders tried are /usr/bin and /bin.
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        auto end = folders.find(':', start);
        auto folder =
            folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::map<std::string, std::string> currentEnvironment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) {
            // Entries without '=' are dropped, and the text after the first '=' is the value.
            result[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    return result;
}

ProgramRun runProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& environment,
                      const std::string& input, int timeoutSeconds) {
    ProgramRun run;
    int in[2], out[2];
    // Both pipes are close-on-exec. The dup2 copies that spawn makes onto 0, 1 and 2 do not carry
    // that flag, so the child keeps only its standard descriptors.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        return run;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return run;
    }
    pid_t pid = spawn(argv, environment, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        run.output = "cannot start " + argv.at(0);
        return run;
    }
    // Inputs are small: a pipe holds them whole.
    if (!input.empty()) {
        [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A poll timeout only loops again; the deadline check at the top then ends the loop.
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // A read of 0 means every writer has closed the pipe, usually because the child exited. A
        // read error also ends collection.
        if (n <= 0) {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Only a timed-out child is killed; otherwise waitpid waits for a child whose output has
    // already ended.
    if (timedOut) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Gives -1 after a timeout or a death by signal, and otherwise the child's exit status.
    run.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

PrivateSecretService::PrivateSecretService() = default;

PrivateSecretService::~PrivateSecretService() {
    // The keyring is stopped before the bus it talks over.
    stopKeyring();
    stopBus();
    for (const auto& [name, value] : savedEnvironment_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::map<std::string, std::string> PrivateSecretService::environment() const {
    // Starts from the current process environment, overrides the bus address and home folders, and
    // drops the display variables. It is rebuilt on each call, so later changes to the process
    // environment reach later children.
    auto env = currentEnvironment();
    env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
    env["HOME"] = folder_ + "/home";
    env["XDG_DATA_HOME"] = folder_ + "/home/.local/share";
    env["XDG_CONFIG_HOME"] = folder_ + "/home/.config";
    env["XDG_RUNTIME_DIR"] = folder_ + "/runtime";
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    return env;
}

bool PrivateSecretService::start(std::string* error, bool withKeyring) {
    // Checked up front, so a missing tool gives a clear message instead of a spawn or readiness
    // failure.
    for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"}) {
        if (!exists(program)) {
            *error = std::string(program) +
                     " is not installed (scripts/install-deps.sh installs dbus, dbus-bin and "
                     "gnome-keyring)";
            return false;
        }
    }
    // A char array, because mkdtemp writes the generated name into it.
    char pattern[] = "/tmp/tarlo-keyring-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        *error = "mkdtemp failed";
        return false;
    }
    folder_ = pattern;
    for (const char* sub :
         {"/home", "/home/.local", "/home/.local/share", "/home/.config", "/runtime"}) {
        ::mkdir((folder_ + sub).c_str(), 0700);
    }
    const std::string socket = folder_ + "/bus";
    {
        // Kept in its own block, so the file is flushed and closed before dbus-daemon reads it.
        std::ofstream config(folder_ + "/bus.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n"
                  "  <type>session</type>\n"
                  "  <listen>unix:path="
               << socket
               << "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n";
    }
    // Set before environment() is called, so every child below gets this bus address.
    busAddress_ = "unix:path=" + socket;
    auto env = environment();

    int log =
        ::open((folder_ + "/daemons.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    bus_ =
        spawn({"dbus-daemon", "--nofork", "--config-file=" + folder_ + "/bus.conf"}, env, -1, log);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // dbus-daemon creates the socket once it listens, so the socket's existence is taken as
    // readiness. The wait gives up after 10 s, or at once if spawn failed.
    while (bus_ > 0 && ::access(socket.c_str(), F_OK) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (bus_ <= 0 || ::access(socket.c_str(), F_OK) != 0) {
        ::close(log);
        *error = "the private session bus did not start";
        return false;
    }

    if (withKeyring) {
        int password[2];
        if (::pipe2(password, O_CLOEXEC) != 0) {
            ::close(log);
            *error = "pipe failed";
            return false;
        }
        // --unlock reads the password from standard input. The read end is closed after spawn
        // copied it, and closing the write end after the write ends that input.
        keyring_ =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
                  password[0], log);
        ::close(password[0]);
        const std::string secret = "tarlo-test-keyring-password";
        [[maybe_unused]] auto written = ::write(password[1], secret.data(), secret.size());
        ::close(password[1]);
        // Ready once the default collection ("login") is there.
        bool ready = false;
        // Uses the same deadline as the bus wait, so both waits together get 10 s, plus up to one
        // dbus-send timeout.
        while (keyring_ > 0 && Clock::now() < deadline && !ready) {
            auto reply = runProgram({"dbus-send", "--session", "--print-reply",
                                     "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                                    env, {}, 5);
            // Ready only when ReadAlias succeeds and its reply names the login collection.
            ready =
                reply.exitCode == 0 && reply.output.find("collection/login") != std::string::npos;
            if (!ready) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!ready) {
            ::close(log);
            // The daemons' shared log is put into the error to show why the keyring did not come
            // up.
            std::ifstream logFile(folder_ + "/daemons.log");
            std::string text((std::istreambuf_iterator<char>(logFile)), {});
            *error = "gnome-keyring-daemon did not offer an unlocked login keyring: " + text;
            return false;
        }
    }
    ::close(log);
    // Saved and changed only here, after every step has succeeded, so a failed start leaves the
    // process environment untouched.
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    savedEnvironment_["DBUS_SESSION_BUS_ADDRESS"] =
        previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
    return true;
}

void PrivateSecretService::stopKeyring() {
    stopChild(keyring_);
}

void PrivateSecretService::stopBus() {
    stopChild(bus_);
}

bool PrivateSecretService::lockLoginKeyring(std::string* output) {
    // Locks the login collection through the Secret Service Lock call. Returns true when dbus-send
    // exits with 0, and output receives its text.
    auto reply =
        runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                    "array:objpath:/org/freedesktop/secrets/collection/login"},
                   environment(), {}, 10);
    if (output != nullptr) {
        *output = reply.output;
    }
    return reply.exitCode == 0;
}

}  // namespace tarlo::test
