// "tarlo demo" as a subcommand of the program's command line: its options, and the run of the
// demo with what was given. Shared by every build of the program.
#pragma once

#include <CLI/CLI.hpp>

#include "demo_command.h"

namespace tarlo::cli {

/// Adds "demo" to the program's commands when made; after parsing, run() runs the demo. Lives
/// as long as the application it was added to (the options write into its fields).
class DemoSubcommand {
public:
    explicit DemoSubcommand(CLI::App& app);
    DemoSubcommand(const DemoSubcommand&) = delete;
    DemoSubcommand& operator=(const DemoSubcommand&) = delete;

    CLI::App* command() const { return command_; }
    bool parsed() const { return command_->parsed(); }
    /// The demo's exit code (see runDemo).
    int run();

private:
    CLI::App* command_ = nullptr;
    DemoOptions options_;
    bool reject_ = false, cancel_ = false, leavePending_ = false;
};

}  // namespace tarlo::cli
