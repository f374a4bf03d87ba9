// "tarlo jwt" as a subcommand of the program's command line: its options, and the run of the
// command with what was given. Shared by every build of the program.
#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <string>
#include <vector>

#include "jwt_command.h"

namespace tarlo::cli {

/// Adds "jwt" to the program's commands when made; after parsing, run() makes the token.
/// Lives as long as the application it was added to (the options write into its fields).
class JwtSubcommand {
public:
    explicit JwtSubcommand(CLI::App& app);
    JwtSubcommand(const JwtSubcommand&) = delete;
    JwtSubcommand& operator=(const JwtSubcommand&) = delete;

    CLI::App* command() const { return command_; }
    bool parsed() const { return command_->parsed(); }
    /// The command's exit code; throws UsageError for what the command line got wrong.
    int run();

private:
    CLI::App* command_ = nullptr;
    CLI::Option* keyValue_ = nullptr;
    CLI::Option* keyPath_ = nullptr;
    JwtOptions options_;
    std::string key_, keyFile_;
    std::vector<std::string> auths_, transactions_, messages_, memos_;
    std::map<const CLI::Option*, std::string> itemOptions_;
};

}  // namespace tarlo::cli
