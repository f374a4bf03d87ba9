/*
 * Stops a forked child at its first rename system call. The child installs a seccomp filter that
 * traps rename, renameat and renameat2 with SIGSYS, and its SIGSYS handler raises SIGSTOP. The
 * parent waits with WUNTRACED until the child stops or ends. kill() then sends SIGKILL and reaps
 * the child, reporting anything other than death by SIGKILL as text built by describeEnd.
 */
#include "support/kill_at_rename.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tarlo::test {

namespace {

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "StoppedAtRename knows the system call numbers of x86-64 and AArch64 only"
#endif

#ifndef SYS_rename  // AArch64 has renameat and renameat2 only
// With this alias the filter's rename test repeats the renameat test, which is harmless.
#define SYS_rename SYS_renameat
#endif

// The child's exit status when the filter cannot be installed, which describeEnd reports by name.
constexpr int kNoFilter = 3;

void stopSelf(int) {
    ::raise(SIGSTOP);
}

/// A seccomp filter that traps (SIGSYS) rename, renameat and renameat2, and allows the rest.
bool trapRenames() {
    struct sigaction action {};
    action.sa_handler = stopSelf;
    // The handler is installed before the filter, so the first trapped rename already finds it.
    if (::sigaction(SIGSYS, &action, nullptr) != 0) {
        return false;
    }
    // Kills the process on a foreign architecture, since system call numbers differ between
    // architectures. Jump offsets count from the next instruction, so the offsets 3, 2 and 1 all
    // land on the final TRAP.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // PR_SET_NO_NEW_PRIVS must be set for a process without privileges to install a seccomp
    // filter.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

/// waitpid, again when a signal interrupts it.
int waitFor(pid_t child, int options) {
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &status, options);
    } while (waited < 0 && errno == EINTR);
    return waited < 0 ? -1 : status;
}

std::string describeEnd(int status) {
    if (status == -1) {
        return "waitpid failed";
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == kNoFilter ? "the seccomp filter could not be installed"
                                                : "the child renamed nothing";
    }
    return "the child died of signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

StoppedAtRename::StoppedAtRename(const std::function<void()>& work) {
    child_ = ::fork();
    if (child_ < 0) {
        failure_ = "fork failed";
        return;
    }
    // In the child, _exit skips atexit handlers and static destructors copied from the test
    // process.
    if (child_ == 0) {
        if (!trapRenames()) {
            ::_exit(kNoFilter);
        }
        work();
        ::_exit(0);
    }
    const int status = waitFor(child_, WUNTRACED);
    // A stop means the rename was trapped. Otherwise the child exited or died, and waitpid has
    // already reaped it.
    if (status == -1 || !WIFSTOPPED(status)) {
        failure_ = describeEnd(status);
        child_ = -1;  // ended, and reaped
    }
}

StoppedAtRename::~StoppedAtRename() {
    kill();
}

std::string StoppedAtRename::kill() {
    if (child_ < 0) {
        return failure_.empty() ? "the child was killed already" : failure_;
    }
    ::kill(child_, SIGKILL);
    const int status = waitFor(child_, 0);
    child_ = -1;
    // Only death by SIGKILL counts as success; any other end is described.
    if (status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        return "";
    }
    return describeEnd(status);
}

std::string runKilledAtRename(const std::function<void()>& work) {
    StoppedAtRename writer(work);
    if (!writer.failure().empty()) {
        return writer.failure();
    }
    return writer.kill();
}

}  // namespace tarlo::test
