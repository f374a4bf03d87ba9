// `tarlo register-scheme` and `tarlo unregister-scheme`: the desktop's handler of the redirect
// URI's scheme.
#pragma once

#include <string>

namespace tarlo::cli {

struct SchemeOptions {
    std::string clientId;
    std::string bundleId;
    /// Only report whether the scheme is registered to this bundle's entry.
    bool check = false;
};

/// Registers `<this program> open-url %u` as the handler of the redirect URI's scheme (or, with
/// `check`, reports whether it is). kSuccess when it is registered afterwards.
int runRegisterScheme(const SchemeOptions& options);
/// Removes the registration. kSuccess also when nothing was registered.
int runUnregisterScheme(const SchemeOptions& options);

}  // namespace tarlo::cli
