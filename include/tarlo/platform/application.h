// Opening addresses in other applications (the wallet, its install page).
#pragma once

#include <functional>
#include <memory>

#include "tarlo/export.h"
#include "tarlo/platform/url.h"

namespace tarlo::platform {

/// The host application as the library sees it: it can ask whether an address can be opened
/// and open it. The library calls it only from the main queue (see MainQueue).
class TARLO_EXPORT Application {
public:
    virtual ~Application();

    /// Whether some installed application handles the address.
    virtual bool canOpenURL(const URL& url) = 0;
    /// Opens the address; the outcome is not reported.
    virtual void openURL(const URL& url) = 0;
    /// Opens the address like openURL(), and tells whether the opening could be started: false
    /// when the program that opens addresses could not be run at all (what the opened
    /// application then does is not waited for). The default openURLWithOutcome() opens
    /// addresses through this call. The default calls openURL() and answers true.
    virtual bool tryOpenURL(const URL& url);

    /// How an opening ended, as far as the application can tell.
    enum class OpenOutcome {
        /// The address was handed to an application (or nothing says otherwise).
        opened,
        /// The opener ran and reported that it could not open the address (e.g. xdg-open's
        /// "no method available"), or no application handles it.
        failed,
        /// The program that opens addresses could not be run at all.
        notStarted,
    };
    /// Told the outcome of one opening (see openURLWithOutcome()).
    using OpenCompletion = std::function<void(OpenOutcome)>;
    /// Opens the address like tryOpenURL(), and calls `completion` exactly once with the
    /// outcome, without making the caller wait for it: on any thread, possibly before this call
    /// returns, possibly much later (when the opener ends). The library opens addresses through
    /// this call. The default calls tryOpenURL() and reports `opened` or `notStarted` at once,
    /// so an application that implements only the calls above works as before.
    virtual void openURLWithOutcome(const URL& url, OpenCompletion completion);

    /// The application the library uses: the one installed with setShared(), else the
    /// platform's own (on Linux: the desktop's handler registry and xdg-open).
    static std::shared_ptr<Application> shared();
    /// Installs the application the library uses; nullptr restores the platform's own.
    /// Safe from any thread.
    static void setShared(std::shared_ptr<Application> application);
};

}  // namespace tarlo::platform
