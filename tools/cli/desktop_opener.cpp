/*
 * Launches xdg-open on an address with posix_spawnp and reports its end asynchronously. The spawn
 * file actions and attributes are set up before the call and destroyed right after it, whatever
 * the outcome. When the spawn succeeds, a detached thread reaps the child and calls the given
 * callback once with its exit status or terminating signal.
 */
#include "desktop_opener.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace tarlo::cli {

std::string startOpener(const std::string& address, std::function<void(OpenerExit)> ended) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // This makes the child's descriptor 1 a copy of descriptor 2, so whatever the opener prints
    // goes to this program's standard error; closefrom then closes every descriptor above 2 in the
    // child.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // This program blocks the stop signals in every thread; the opener must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    // The child starts with an empty signal mask and with SIGINT, SIGTERM and SIGPIPE at their
    // default actions. Without the flags set below, both attributes would be ignored.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = "xdg-open";
    // posix_spawnp takes non-const argument strings, hence the cast.
    std::vector<char*> argv = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    pid_t pid = 0;
    const int failed =
        ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns an error number rather than setting errno; ENOENT means xdg-open was
    // not found on PATH.
    if (failed == ENOENT) {
        return "xdg-open is not installed";
    }
    if (failed != 0) {
        return std::string("xdg-open could not be started: ") + std::strerror(failed);
    }
    // The thread owns the pid and the callback. Detaching it lets startOpener return at once, and
    // the callback runs on that thread, not on the caller's.
    std::thread([pid, ended = std::move(ended)] {
        int status = 0;
        // waitpid is retried when a signal interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        OpenerExit exit;
        if (WIFSIGNALED(status)) {
            exit = {-1, WTERMSIG(status)};
        } else {
            exit = {WEXITSTATUS(status), 0};
        }
        ended(exit);
    }).detach();
    return {};
}

}  // namespace tarlo::cli
