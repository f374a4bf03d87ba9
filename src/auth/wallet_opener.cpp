/*
 * Opens a wallet for a round trip by trying its deep link first and falling back to its install
 * page. openWallet runs on the main queue and checks whether an application handles the deep link.
 * When none does, or opening the link fails, openInstallPage takes over with the fault text so
 * far, which it extends into the reason handed to steps->done. A link that opens reports nothing
 * here; only the failures end in done. Every opener callback captures the shared steps object, so
 * it stays alive until the last opener reports.
 */
#include "auth/wallet_opener.h"

#include <utility>

namespace tarlo::detail {

namespace {

using OpenOutcome = platform::Application::OpenOutcome;

/// The install page, the deep link having failed or having no handler. On the main queue.
void openInstallPage(const platform::URL& installPage, std::string deepLinkFault,
                     const std::shared_ptr<const WalletOpeningSteps>& steps) {
    // Checked first because the install page may be tried after a hop to the main queue, and by
    // then the round trip may have ended; in that case nothing is tried and nothing is reported.
    if (!steps->stillWanted()) {
        return;
    }
    auto application = steps->application();
    // With no application, nothing is opened and done is never called.
    if (!application) {
        return;
    }
    if (!application->canOpenURL(installPage)) {
        // The reason joins both faults, e.g. "no application handles the wallet's address, and no
        // application handles its install page".
        steps->done(WalletOpening::unavailable,
                    deepLinkFault + ", and no application handles its install page");
        return;
    }
    application->openURLWithOutcome(
        installPage, [steps, deepLinkFault = std::move(deepLinkFault)](OpenOutcome outcome) {
            switch (outcome) {
                case OpenOutcome::opened:
                    return;
                case OpenOutcome::notStarted:
                    // A failure to start the opener ends the attempt as it is, without a fallback.
                    steps->done(WalletOpening::openerNotStarted,
                                "the opener of the wallet's install page did not start");
                    return;
                case OpenOutcome::failed:
                    steps->done(WalletOpening::unavailable,
                                deepLinkFault + ", and its install page could not be opened");
                    return;
            }
        });
}

}  // namespace

void openWallet(std::optional<platform::URL> deepLink, platform::URL installPage,
                std::shared_ptr<const WalletOpeningSteps> steps) {
    auto application = steps->application();
    if (!application) {
        return;
    }
    // A missing deep link is treated like one that no application handles, so the install page is
    // tried straight away on this thread.
    if (!deepLink || !application->canOpenURL(*deepLink)) {
        openInstallPage(installPage, "no application handles the wallet's address", steps);
        return;
    }
    application->openURLWithOutcome(*deepLink, [steps, installPage = std::move(installPage)](
                                                   OpenOutcome outcome) mutable {
        switch (outcome) {
            case OpenOutcome::opened:
                return;
            case OpenOutcome::notStarted:
                steps->done(WalletOpening::openerNotStarted,
                            "the opener of the wallet's address did not start");
                return;
            case OpenOutcome::failed:
                // The opener may report on a thread of its own: the application is asked
                // again on the main queue only.
                steps->mainQueue([steps, installPage = std::move(installPage)] {
                    openInstallPage(installPage, "the wallet's address could not be opened", steps);
                });
                return;
        }
    });
}

}  // namespace tarlo::detail
