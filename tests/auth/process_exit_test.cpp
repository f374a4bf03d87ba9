// A host process that ends while round trips are under way: its library threads go on reaching
// process-wide objects while the process exits. Each run is a child process (see
// exit_child/exit_during_round_trips.cpp), repeated because the moment of exit varies; under the
// asan preset a read of a destroyed object fails the run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wallet_service_emulator.h"

extern char** environ;

namespace tarlo {
namespace {

using namespace std::chrono_literals;

struct ChildOutcome {
    bool exited = false;  // ended by itself within the limit
    int status = -1;      // its exit status when it did
    std::string errors;   // what it wrote to standard error
};

ChildOutcome runChild(const std::vector<std::string>& arguments) {
    char errorsPath[] = "/tmp/tarlo-exit-child-XXXXXX";
    const int errorsFile = ::mkstemp(errorsPath);
    EXPECT_GE(errorsFile, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errorsFile, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errorsFile);

    ChildOutcome outcome;
    if (spawned == 0) {
        // Bounded: a child that hangs while exiting is killed and reported.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else {
            outcome.exited = WIFEXITED(status);
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
    } else {
        ADD_FAILURE() << "cannot start " << arguments[0];
    }
    std::ifstream errors(errorsPath);
    std::ostringstream text;
    text << errors.rdbuf();
    outcome.errors = text.str();
    ::unlink(errorsPath);
    return outcome;
}

TEST(ProcessExit, EndingWhileRoundTripsAreUnderWay) {
    emulator::WalletServiceEmulator service;
    ASSERT_TRUE(service.start({.autoDecision = emulator::Decision::approve}));
    constexpr int kRuns = 12;
    for (const char* mode : {"return", "exit-in-completion"}) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(std::string(mode) + ", run " + std::to_string(run));
            const auto outcome = runChild({TARLO_EXIT_CHILD_PROGRAM, service.baseURL(), mode});
            EXPECT_TRUE(outcome.exited) << outcome.errors;
            EXPECT_EQ(outcome.status, 0) << outcome.errors;
            EXPECT_EQ(outcome.errors.find("Sanitizer"), std::string::npos) << outcome.errors;
            EXPECT_EQ(outcome.errors.find("runtime error"), std::string::npos) << outcome.errors;
            if (testing::Test::HasFailure()) {
                return;  // one report is enough
            }
        }
    }
    EXPECT_TRUE(service.violations().empty()) << service.violations().front();
}

}  // namespace
}  // namespace tarlo
