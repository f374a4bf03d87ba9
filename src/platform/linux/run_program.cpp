/*
 * Starts other programs with posix_spawn, never through a shell. findProgram resolves a name on
 * PATH. runProgram sends stdin from /dev/null and stdout and stderr into pipes, then polls both
 * pipes until they close or the deadline passes, keeping at most 64 KiB of each. It then waits for
 * the child within the time left and kills it with SIGKILL once the deadline has passed.
 * startProgram spawns without waiting and reaps the child on a detached thread, which reports the
 * exit status. Both spawn paths reset signal masks and dispositions through CleanSignals and close
 * every descriptor above stderr in the child.
 */
#include "platform/linux/run_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

// Passed to posix_spawn so the child inherits this process's current environment.
extern char** environ;

namespace tarlo::platform::linux_adapter {

namespace {

// The cap applies to each stream. Reading continues past it with the bytes discarded, so the child
// never blocks on a full pipe.
constexpr std::size_t kOutputLimit = 64 * 1024;

// Accepts a regular file that access() reports executable; access checks the real user and group
// IDs.
bool isRunnable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Retries only on EINTR; any other failure returns with status left as it was.
void waitFor(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

/// Spawn attributes that give the child the default signal dispositions and no blocked signals,
/// whatever the calling thread has blocked.
class CleanSignals {
public:
    // Sets an empty signal mask and default handling for every signal; the two flags are what make
    // posix_spawn apply these settings.
    CleanSignals() {
        posix_spawnattr_init(&attributes_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~CleanSignals() { posix_spawnattr_destroy(&attributes_); }
    CleanSignals(const CleanSignals&) = delete;
    CleanSignals& operator=(const CleanSignals&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// argv[0] is the resolved path rather than arguments[0]. The pointers point into program and
// arguments, so both must outlive the spawn call, and the vector ends with the null pointer that
// exec requires.
std::vector<char*> argumentVector(const std::string& program,
                                  const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        argv.push_back(const_cast<char*>(arguments[i].c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

std::optional<std::string> findProgram(std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    // A name containing a slash is checked as given, so a relative one resolves against the
    // current folder.
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        return isRunnable(path) ? std::optional(path) : std::nullopt;
    }
    const char* variable = std::getenv("PATH");
    // Used only when PATH is unset.
    std::string folders = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // Splits on colons, including the final segment: "/a::/b" yields "/a", "", "/b", and the loop
    // ends when start passes the end of the string.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string folder = folders.substr(start, end - start);
        // Empty and relative entries are skipped, so the current folder is never searched by way
        // of PATH.
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate = folder + "/" + std::string(name);
            if (isRunnable(candidate)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

ProgramRun runProgram(const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout) {
    ProgramRun run;
    if (arguments.empty()) {
        run.error = "no program given";
        return run;
    }
    auto program = findProgram(arguments[0]);
    if (!program) {
        run.error = arguments[0] + ": not found";
        return run;
    }
    int out[2], err[2];
    // O_CLOEXEC keeps these ends out of other children; the dup2 copies on stdout and stderr do
    // not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.error = std::strerror(errno);
        return run;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        run.error = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The program gets the standard streams and nothing else: not the library's connections to
    // the wallet service, nor a descriptor of the host's opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    CleanSignals attributes;
    auto argv = argumentVector(*program, arguments);
    pid_t pid = 0;
    int spawned =
        ::posix_spawn(&pid, program->c_str(), &actions, attributes.get(), argv.data(), environ);
    // The parent closes its write ends right after the spawn, so a read sees end of file once the
    // child and anything it started close theirs.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        run.error = *program + ": " + std::strerror(spawned);
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    run.started = true;

    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Slot 0 collects stdout and slot 1 stderr; sinks uses the same order.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.output, &run.errorOutput};
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        // Waits at most the time that remains; with 1200 ms left, poll blocks for up to 1200 ms.
        int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Any other poll failure stops reading, but the child is still waited for below.
        if (ready < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed stream has fd -1, which poll ignores and this loop skips.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of file or a read error closes only that stream.
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            // With 65000 bytes kept, room is 536, so a 4096-byte read appends 536 bytes; once
            // full, room is 0 and nothing is appended.
            std::size_t room = kOutputLimit - std::min(kOutputLimit, sinks[i]->size());
            sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
    }
    // Streams still open after a timeout or a poll failure are closed here.
    for (auto& entry : fds) {
        if (entry.fd >= 0) {
            ::close(entry.fd);
        }
    }
    // A program that closed its output may still run: it gets the time that is left.
    int status = 0;
    bool reaped = false;
    // Polls with WNOHANG every 2 ms until the child ends, the deadline passes, or waitpid fails.
    while (!timedOut) {
        pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            reaped = true;
            break;
        }
        // A waitpid failure other than EINTR stops waiting without reaping, so finished stays
        // false.
        if (ended < 0 && errno != EINTR) {
            break;
        }
        if (ended == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                timedOut = true;
                break;
            }
            ::usleep(2000);
        }
    }
    // SIGKILL followed by a blocking wait reaps the child, so no zombie is left behind.
    if (timedOut) {
        ::kill(pid, SIGKILL);
        waitFor(pid, &status);
    }
    // A child killed by any signal, including the timeout's SIGKILL, leaves finished false and
    // exitStatus at -1.
    if (reaped && WIFEXITED(status)) {
        run.finished = true;
        run.exitStatus = WEXITSTATUS(status);
    }
    return run;
}

bool startProgram(const std::vector<std::string>& arguments) {
    // The overload without a callback still reaps the child.
    return startProgram(arguments, nullptr);
}

bool startProgram(const std::vector<std::string>& arguments, ProgramExit onExit) {
    auto program = arguments.empty() ? std::nullopt : findProgram(arguments[0]);
    if (!program) {
        return false;
    }
    CleanSignals attributes;
    auto argv = argumentVector(*program, arguments);
    // The program and what it starts (the wallet, a browser) get the standard streams and
    // nothing else: not the library's connections to the wallet service, nor a descriptor of the
    // host's opened without close-on-exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No redirection is added, so the child shares this process's standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program->c_str(), &actions, attributes.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    // Reaped when it ends, without making the caller wait.
    std::thread([pid, onExit = std::move(onExit)] {
        int status = 0;
        waitFor(pid, &status);
        if (onExit) {
            // A child ended by a signal reports no value; otherwise its exit status is passed on.
            onExit(WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt);
        }
    }).detach();
    return true;
}

}  // namespace tarlo::platform::linux_adapter
