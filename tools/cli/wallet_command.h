// `tarlo login`, `tarlo sign` and `tarlo open-url`: round trips with a real wallet service and
// wallet application, the way a desktop host runs them.
#pragma once

#include <optional>
#include <string>

namespace tarlo::cli {

struct WalletOptions {
    std::string baseURL;
    std::string clientId;
    std::string bundleId;
    /// The text to sign; `tarlo sign` only.
    std::string query;
    /// How long to wait for the wallet to send the user back.
    int timeoutSeconds = 300;
    bool debug = false;
    /// Print the whole token (login) instead of its first characters.
    bool showToken = false;
    /// Open nothing: print the wallet's address instead (a wallet on another device, a test).
    bool noOpen = false;
    /// Transport settings for the wallet service; empty or 0: the defaults.
    std::string caFile;
    std::optional<std::string> proxy;
    double requestTimeoutSeconds = 0;
    /// Keep the login between runs: "secret-service" or "file"; empty: not kept (`tarlo login`).
    std::string remember;
    /// Keep no journal of the round trip (`tarlo resume` could not finish it after a crash).
    bool noJournal = false;
    /// Print one JSON object on standard output instead of the result's lines.
    bool json = false;
};

/// Logs in, then reads the account. kSuccess with a token and an account; kRoundTripFailed
/// otherwise, with the error's name and code or the result's status printed.
int runLogin(const WalletOptions& options);
/// Has the wallet sign the query. kSuccess when the result is confirmed.
int runSign(const WalletOptions& options);
/// Finishes the round trip that a closed `tarlo login` or `tarlo sign` of the client and bundle
/// left in the journal, and prints its outcome as that command would have, with its exit code.
int runResume(const WalletOptions& options);
/// Hands the address to the waiting `tarlo login` or `tarlo sign` of the bundle (by default the
/// address's host). kSuccess when it carried that program's redirect URI.
int runOpenURL(const std::string& address, const std::string& bundleId);

}  // namespace tarlo::cli
