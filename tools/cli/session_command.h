// `tarlo whoami` and `tarlo logout`: the login that `tarlo login --remember` kept between runs.
#pragma once

#include <memory>
#include <string>

#include "tarlo/store/token_store.h"

namespace tarlo::cli {

/// Where a remembered login is kept: "secret-service" (the desktop's keyring) or "file" (plain
/// text under $XDG_STATE_HOME/tarlo).
std::shared_ptr<TokenStore> storeNamed(const std::string& name);

/// The warning printed whenever the plain-text file store is chosen.
std::string plaintextWarning(const TokenStore& store);

struct SessionOptions {
    std::string clientId;
    std::string bundleId;
    std::string remember = "secret-service";
    bool json = false;
};

/// Restores the login and prints the account and how long the token is still valid.
/// kSuccess when someone is logged in; kRoundTripFailed when nobody is (or the store fails).
int runWhoami(const SessionOptions& options);
/// Logs out: removes the remembered login. kSuccess when it is gone (or was not there).
int runLogout(const SessionOptions& options);

}  // namespace tarlo::cli
