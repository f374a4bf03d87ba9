/*
 * Registers the "demo" subcommand with CLI11, binding each flag and option straight into this
 * object's fields, so the object has to outlive parsing. run() then folds the three decision flags
 * into one emulator decision and hands the gathered options to runDemo, whose exit code it
 * returns.
 */
#include "demo_subcommand.h"

namespace tarlo::cli {

DemoSubcommand::DemoSubcommand(CLI::App& app) {
    command_ = app.add_subcommand(
        "demo", "Run a login, the account read and two signings against emulators in this process");
    auto* rejectFlag =
        command_->add_flag("--reject", reject_, "The wallet's user rejects every request");
    auto* cancelFlag =
        command_->add_flag("--cancel", cancel_, "The wallet's user cancels every request");
    auto* pendingFlag = command_->add_flag("--leave-pending", leavePending_,
                                           "The wallet's user leaves every request undecided");
    // With the next line every pair of the three decision flags is excluded, so CLI11 refuses a
    // command line that gives two of them and at most one is ever set.
    rejectFlag->excludes(cancelFlag)->excludes(pendingFlag);
    cancelFlag->excludes(pendingFlag);
    command_->add_flag("--debug", options_.debug,
                       "Switch the library's debug trace on (secrets redacted)");
    // Delays outside 0 to 60000 ms fail parsing; capture_default_str makes the help show the
    // default taken from DemoOptions.
    command_
        ->add_option("--wallet-delay-ms", options_.walletDelayMs,
                     "How long the emulated user looks at the wallet")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
}

int DemoSubcommand::run() {
    // The order of the tests only matters when several flags are set, which the exclusions rule
    // out; with none set the emulated user approves.
    options_.decision = reject_         ? emulator::Decision::reject
                        : cancel_       ? emulator::Decision::cancel
                        : leavePending_ ? emulator::Decision::leavePending
                                        : emulator::Decision::approve;
    return runDemo(options_);
}

}  // namespace tarlo::cli
