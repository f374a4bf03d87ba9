// Certificate authorities a WinHTTP session trusts besides the system's (its configuration's
// extra CA file). WinHTTP verifies against the system's store only; a session with extra
// authorities has WinHTTP accept an unknown root and a name it cannot match, and checks the
// server's chain and name itself, against the system's roots and the extra ones, before the
// request leaves (see verifyServer). The name is checked here because Wine's WinHTTP and
// CryptoAPI match a certificate's DNS names only, never its IP addresses.
#pragma once

#include <winsock2.h>
// (Winsock before the rest of Windows)
#include <windows.h>

#include <wincrypt.h>

#include <memory>
#include <optional>
#include <string>

namespace tarlo::platform::windows_adapter {

class AdditionalAuthorities {
public:
    /// Reads every PEM certificate of the file at `path` (a regular file of at most 4 MiB);
    /// nothing, and no error, without a path.
    static std::shared_ptr<const AdditionalAuthorities> load(
        const std::optional<std::string>& path);

    ~AdditionalAuthorities();
    AdditionalAuthorities(const AdditionalAuthorities&) = delete;
    AdditionalAuthorities& operator=(const AdditionalAuthorities&) = delete;

    /// Whether there are authorities to add (then WinHTTP is told to accept unknown roots, and
    /// every server is checked with verifyServer).
    bool any() const { return store_ != nullptr; }
    /// Why the file could not be used; empty when it was read (or none was configured).
    const std::string& loadError() const { return loadError_; }

    /// Checks the certificate a server presented for `host`: its chain must end at a root the
    /// system trusts or at one of these authorities, and it must name the host (a DNS name, or
    /// for an IP address host, that address among its IP addresses). An empty text when it
    /// passes, else why not. Thread-safe.
    std::string verifyServer(PCCERT_CONTEXT server, const std::wstring& host) const;

private:
    AdditionalAuthorities() = default;

    HCERTSTORE store_ = nullptr;  // the extra authorities, in memory
    std::string loadError_;
};

}  // namespace tarlo::platform::windows_adapter
