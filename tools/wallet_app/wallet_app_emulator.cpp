/*
 * Emulates the wallet app behind the platform's application port. canOpenURL and openURL answer
 * the library, the set methods configure the emulated user, and the getters read back what
 * happened. openURL records each wallet-scheme deep link and checks its path and query item names.
 * It then decides the request at the service emulator and calls the return handler. One mutex
 * guards all settings and records, and the service and handler are called without holding it.
 */
#include "wallet_app_emulator.h"

namespace tarlo::emulator {

// Linear search that returns the first item with that name, so a duplicated name yields only its
// first value.
std::optional<std::string> ReceivedDeepLink::item(std::string_view name) const {
    for (const auto& [key, value] : items) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

WalletAppEmulator::WalletAppEmulator(WalletServiceEmulator& service) : service_(service) {}

void WalletAppEmulator::setInstalled(bool installed) {
    std::lock_guard lock(mutex_);
    installed_ = installed;
}

void WalletAppEmulator::setDecision(Decision decision) {
    std::lock_guard lock(mutex_);
    decision_ = decision;
}

void WalletAppEmulator::setUserReturn(UserReturn userReturn) {
    std::lock_guard lock(mutex_);
    userReturn_ = userReturn;
}

void WalletAppEmulator::setReturnHandler(
    std::function<void(std::optional<platform::URL>)> handler) {
    std::lock_guard lock(mutex_);
    returnHandler_ = std::move(handler);
}

bool WalletAppEmulator::canOpenURL(const platform::URL& url) {
    std::lock_guard lock(mutex_);
    // Only the wallet scheme depends on installed_; https is always openable and any other scheme
    // never is.
    if (url.scheme() == "tarlo-wallet") {
        return installed_;
    }
    return url.scheme() == "https";
}

void WalletAppEmulator::openURL(const platform::URL& url) {
    // Any URL outside the wallet scheme counts as an install page and is only recorded.
    if (url.scheme() != "tarlo-wallet") {
        std::lock_guard lock(mutex_);
        installPages_.push_back(url.absoluteString());
        return;
    }
    ReceivedDeepLink link{url.absoluteString(), url.path(), {}};
    auto components = platform::URLComponents::make(url.absoluteString());
    if (components) {
        for (const auto& item : components->queryItems()) {
            // An item without a value is stored as an empty string, so it still passes the name
            // check.
            link.items.emplace_back(item.name, item.value.value_or(""));
        }
    }
    std::vector<std::string> names;
    for (const auto& item : link.items) {
        names.push_back(item.first);
    }
    bool signing = link.path == "/signature";
    // The names must match in count and order: authentication needs exactly request_id then
    // redirect_uri, and signature adds query third.
    std::vector<std::string> expected = {"request_id", "redirect_uri"};
    if (signing) {
        expected.push_back("query");
    }

    Decision decision;
    UserReturn userReturn;
    std::function<void(std::optional<platform::URL>)> handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before validation, so deepLinks() also lists rejected links.
        deepLinks_.push_back(link);
        if ((link.path != "/authentication" && !signing) || names != expected) {
            violations_.push_back("unexpected deep link: " + link.url);
            return;
        }
        decision = decision_;
        userReturn = userReturn_;
        handler = returnHandler_;
    }
    // The name check above guarantees request_id is present.
    auto requestId = *link.item("request_id");
    // Decision::none skips the service; an unknown id is recorded but the user is still sent back.
    if (decision != Decision::none && !service_.decide(requestId, decision)) {
        std::lock_guard lock(mutex_);
        violations_.push_back("unknown request id: " + requestId);
    }
    if (!handler || userReturn == UserReturn::never) {
        return;
    }
    if (userReturn == UserReturn::byHand) {
        handler(std::nullopt);
        return;
    }
    const auto returnAddress = *link.item("redirect_uri") + "?request_id=" + requestId;
    auto back = platform::URL::make(returnAddress);
    if (!back) {
        // The user could never come back: the library sent a redirect URI that is no address.
        std::lock_guard lock(mutex_);
        violations_.push_back("return address does not parse: " + returnAddress);
        return;
    }
    handler(*back);
}

std::vector<ReceivedDeepLink> WalletAppEmulator::deepLinks() const {
    std::lock_guard lock(mutex_);
    return deepLinks_;
}

std::vector<std::string> WalletAppEmulator::openedInstallPages() const {
    std::lock_guard lock(mutex_);
    return installPages_;
}

std::vector<std::string> WalletAppEmulator::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

}  // namespace tarlo::emulator
