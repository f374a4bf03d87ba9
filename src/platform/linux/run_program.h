// Running another program directly (never through a shell), with bounded output and time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarlo::platform::linux_adapter {

/// The absolute path of a program found on $PATH (a name with a "/" is taken as it is), when it
/// exists and can be run.
std::optional<std::string> findProgram(std::string_view name);

/// How a program run ended.
struct ProgramRun {
    bool started = false;     ///< false: it could not be started (see `error`)
    bool finished = false;    ///< it exited by itself within the time allowed
    int exitStatus = -1;      ///< its exit status when it finished, else -1
    std::string output;       ///< its standard output (at most 64 KiB are kept)
    std::string errorOutput;  ///< its standard error (at most 64 KiB are kept)
    std::string error;        ///< why it could not be started

    bool succeeded() const { return finished && exitStatus == 0; }
};

/// Runs arguments[0] (searched on $PATH) with the arguments, standard input from /dev/null, and
/// waits for it, at most `timeout`; a program still running then is killed. Safe from any thread.
ProgramRun runProgram(const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// Starts arguments[0] (searched on $PATH) with the arguments and returns at once; the program
/// is reaped when it ends. False when it could not be started.
bool startProgram(const std::vector<std::string>& arguments);

/// How a program started with startProgram() ended: its exit status when it exited by itself,
/// no value when a signal ended it.
using ProgramExit = std::function<void(std::optional<int> exitStatus)>;

/// Starts arguments[0] like startProgram() and returns at once; `onExit` is called once, on the
/// thread that reaps the program, when it has ended. False (and `onExit` is not called) when it
/// could not be started.
bool startProgram(const std::vector<std::string>& arguments, ProgramExit onExit);

}  // namespace tarlo::platform::linux_adapter
