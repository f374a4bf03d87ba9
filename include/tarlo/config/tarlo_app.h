// The library's configuration object.
#pragma once

#include <atomic>
#include <initializer_list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "tarlo/config/tarlo_configure.h"
#include "tarlo/config/version.h"
#include "tarlo/export.h"
#include "tarlo/platform/url.h"

namespace tarlo {

/// Holds the client id, the REST base address, the wallet's addresses, the debug switch and the
/// JWT signing key. Every part of the library reads the shared instance at the moment of use.
///
/// Thread safety: every operation may be called from any thread; settings written by one thread
/// are seen whole by readers on others.
class TARLO_EXPORT TarloApp {
public:
    /// A new instance with nothing configured. The library itself only reads shared().
    TarloApp();
    ~TarloApp();
    TarloApp(const TarloApp&) = delete;
    TarloApp& operator=(const TarloApp&) = delete;

    /// The shared instance, created on first use (once, safe from any thread); it lives until
    /// the process ends.
    static TarloApp& shared();
    static TarloApp& sharedInstance() { return shared(); }

    /// The library's version, TARLO_VERSION_STRING of the headers it was built with.
    static std::string currentVersion();

    /// Custom-scheme base address of the wallet application (a build-time setting).
    const std::string& deeplinkBaseURL() const { return deeplinkBaseURL_; }
    /// https address of the wallet's install page (a build-time setting).
    const platform::URL& iosInstallURL() const { return iosInstallURL_; }

    /// A copy of the current configuration, if any.
    std::optional<TarloConfigure> options() const;
    /// Replaces the whole configuration.
    void configure(TarloConfigure configuration);
    /// Configures the library with the client id from the main bundle's Info.plist key
    /// "TarloClientId" and this base address (server version 2, an empty WeChat client id).
    /// Returns false, changing nothing, when the key is missing or its value is not a text.
    /// The Info.plist is read on every call.
    bool configure(std::string_view baseURL);

    std::optional<std::string> clientId() const;
    std::optional<std::string> currentBaseURL() const;

    void setEnableDebug(bool enabled) { enableDebug_.store(enabled, std::memory_order_relaxed); }
    bool getEnableDebug() const { return enableDebug_.load(std::memory_order_relaxed); }

    /// While debug output is on, writes the items to standard output, each followed by
    /// `separator`, the last by `terminator`; each item is one write. Does nothing while off,
    /// or when there are no items.
    void printLog(std::initializer_list<std::string_view> items, std::string_view separator = " ",
                  std::string_view terminator = "\n") const;
    void printLog(std::string_view item) const { printLog({item}); }

    /// The key with which the sign-with-items flow signs its token; absent until set. An empty
    /// key is stored as given, but the flow refuses it as it refuses an absent one. Setting the
    /// key (to any value, or to none) wipes the replaced key from memory, and with it every
    /// signing context the token maker keeps (platform::HMACKeyCache), on every thread, before
    /// the call returns.
    std::optional<std::string> jwtSigningKey() const;
    void setJwtSigningKey(std::optional<std::string> key);

private:
    const std::string deeplinkBaseURL_;
    const platform::URL iosInstallURL_;
    mutable std::shared_mutex mutex_;
    std::optional<TarloConfigure> options_;
    std::optional<std::string> jwtSigningKey_;
    std::atomic<bool> enableDebug_{false};
};

}  // namespace tarlo
