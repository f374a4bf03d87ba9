// Runs a command against a wallet service emulator started in this process.
//
//   tarlo_run_with_emulator COMMAND [ARGUMENTS...]
//
// The emulator serves HTTP on 127.0.0.1 and approves every request as soon as it is registered.
// Its base address is handed to the command in the environment variable TARLO_EMULATOR_URL. The
// command is started without a shell; its exit code is returned. A command still running after
// TARLO_RUN_TIMEOUT seconds (default 120) is killed, and 124 is returned.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "wallet_service_emulator.h"

namespace {

int exitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "run_with_emulator: the command died of signal %d\n",
                     WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return 1;
}

std::chrono::seconds timeout() {
    const char* text = std::getenv("TARLO_RUN_TIMEOUT");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    tarlo::emulator::WalletServiceEmulator emulator;
    if (!emulator.start({.autoDecision = tarlo::emulator::Decision::approve})) {
        std::fprintf(stderr, "run_with_emulator: the emulator did not start\n");
        return 1;
    }
    const std::string baseURL = emulator.baseURL();
    setenv("TARLO_EMULATOR_URL", baseURL.c_str(), 1);
    std::fflush(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        std::perror("run_with_emulator: fork");
        return 1;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        std::perror("run_with_emulator: exec");
        _exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout();
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0) {
            std::perror("run_with_emulator: waitpid");
            return 1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "run_with_emulator: the command timed out\n");
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return 124;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto violations = emulator.violations();
    for (const auto& violation : violations) {
        std::fprintf(stderr, "run_with_emulator: protocol violation: %s\n", violation.c_str());
    }
    emulator.stop();
    const int code = exitCodeOf(status);
    return code == 0 && !violations.empty() ? 1 : code;
}
