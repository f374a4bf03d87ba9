// Opening addresses in other applications (the wallet, its install page).
#pragma once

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
    /// application then does is not waited for). The library opens addresses through this
    /// call. The default calls openURL() and answers true.
    virtual bool tryOpenURL(const URL& url);

    /// The application the library uses: the one installed with setShared(), else the
    /// platform's own (on Linux: the desktop's handler registry and xdg-open).
    static std::shared_ptr<Application> shared();
    /// Installs the application the library uses; nullptr restores the platform's own.
    /// Safe from any thread.
    static void setShared(std::shared_ptr<Application> application);
};

}  // namespace tarlo::platform
