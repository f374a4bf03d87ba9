// Opening the wallet for a round trip handed to it: its deep link, or its install page when the
// deep link cannot be opened, and whether either could be opened at all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarlo/platform/application.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/platform/url.h"

namespace tarlo::detail {

/// How the opening of the wallet ended.
enum class WalletOpening {
    /// The deep link or the install page was handed to an application.
    opened,
    /// The program that opens addresses could not be run.
    openerNotStarted,
    /// Neither address could be opened: no application handles them, or the opener failed.
    unavailable,
};

/// Where a round trip's opening stands, for the steps that run later.
struct WalletOpeningSteps {
    /// The application that opens addresses; called on the main queue only.
    std::function<std::shared_ptr<platform::Application>()> application;
    /// Runs a task on the main queue.
    platform::MainQueue::Executor mainQueue;
    /// Whether the round trip still wants the wallet opened (it may have ended meanwhile); when
    /// it does not, nothing more is tried and nothing is reported.
    std::function<bool()> stillWanted;
    /// Called once with the outcome and why, on the main queue or on the thread where the
    /// opener reported its end; never with `opened` when the opening was given up.
    std::function<void(WalletOpening, std::string reason)> done;
};

/// Opens `deepLink` when an application handles it, else (or when opening it fails) the install
/// page. Call it on the main queue; it never waits for an opener to end.
void openWallet(std::optional<platform::URL> deepLink, platform::URL installPage,
                std::shared_ptr<const WalletOpeningSteps> steps);

}  // namespace tarlo::detail
