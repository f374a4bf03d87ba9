// An emulator of the wallet application: it receives the library's deep links through the
// platform's application port, decides the registered request at the wallet service emulator,
// and sends the user back by opening the redirect URI.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarlo/platform/application.h"
#include "wallet_service_emulator.h"

namespace tarlo::emulator {

/// What the user does after the wallet was opened.
enum class UserReturn {
    throughRedirect,  ///< the wallet opens the redirect URI
    byHand,           ///< the user switches back without the wallet's answer (became active)
    never,            ///< the user stays in the wallet
};

/// One deep link the wallet received.
struct ReceivedDeepLink {
    std::string url;
    std::string path;  ///< "/authentication" or "/signature"
    std::vector<std::pair<std::string, std::string>> items;
    std::optional<std::string> item(std::string_view name) const;
};

/// Thread-safe. Install it with platform::Application::setShared().
class WalletAppEmulator : public platform::Application {
public:
    /// `service` must outlive the emulator.
    explicit WalletAppEmulator(WalletServiceEmulator& service);

    /// Whether the wallet is installed (its scheme can be opened). The install page can always
    /// be opened.
    void setInstalled(bool installed);
    /// The decision the user makes in the wallet for every request it shows.
    void setDecision(Decision decision);
    void setUserReturn(UserReturn userReturn);
    /// Called with the address the wallet opens to send the user back (the host's open-URL
    /// event), or with no value when the user switches back by hand (the host became active).
    /// The host forwards these to the auth manager.
    void setReturnHandler(std::function<void(std::optional<platform::URL>)> handler);

    bool canOpenURL(const platform::URL& url) override;
    void openURL(const platform::URL& url) override;

    std::vector<ReceivedDeepLink> deepLinks() const;
    std::vector<std::string> openedInstallPages() const;
    /// Deep links that did not have the form the wallet expects, and redirect URIs that made no
    /// address to send the user back to.
    std::vector<std::string> violations() const;

private:
    WalletServiceEmulator& service_;
    mutable std::mutex mutex_;
    bool installed_ = true;
    Decision decision_ = Decision::approve;
    UserReturn userReturn_ = UserReturn::throughRedirect;
    std::function<void(std::optional<platform::URL>)> returnHandler_;
    std::vector<ReceivedDeepLink> deepLinks_;
    std::vector<std::string> installPages_;
    std::vector<std::string> violations_;
};

}  // namespace tarlo::emulator
