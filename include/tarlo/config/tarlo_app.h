// The library's configuration object.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "tarlo/config/log.h"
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
    /// The same as shared().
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

    /// The configured client id; absent until configured.
    std::optional<std::string> clientId() const;
    /// The configured REST base address of the wallet service; absent until configured.
    std::optional<std::string> currentBaseURL() const;

    /// Turns debug output (the trace of requests and answers, see printLog) on or off; off by
    /// default.
    void setEnableDebug(bool enabled) { enableDebug_.store(enabled, std::memory_order_relaxed); }
    /// Whether debug output is on.
    bool getEnableDebug() const { return enableDebug_.load(std::memory_order_relaxed); }

    /// While debug output is on, writes the items to standard output, each followed by
    /// `separator`, the last by `terminator`; each item is one write. Does nothing while off,
    /// or when there are no items. With a log handler installed (setLogHandler), the text goes
    /// to the handler instead, as one line of level debug (the items joined by `separator`,
    /// the terminator's line feeds left out), while debug output is on.
    void printLog(std::initializer_list<std::string_view> items, std::string_view separator = " ",
                  std::string_view terminator = "\n") const;
    /// printLog with one item and the default separator and terminator.
    void printLog(std::string_view item) const { printLog({item}); }

    /// Sends the library's log to `handler` instead of standard output: every line whose level
    /// is `minimumLevel` or above. The trace of requests and answers (level debug) is produced
    /// only while debug output is on, with or without a handler; lines of the other levels
    /// reach a handler whatever the switch. An empty handler restores the default: printLog
    /// writes to standard output exactly as without a handler, and lines of the other levels are
    /// written there too, while debug output is on, as "tarlo <level>: <line>".
    ///
    /// The handler may be replaced at any time, from any thread; a line being delivered on
    /// another thread at that moment may still reach the handler it was given to.
    void setLogHandler(LogHandler handler, LogLevel minimumLevel = LogLevel::debug);
    /// Logs one line (without its line feed): to the handler when one is installed and the
    /// level reaches its minimum; without a handler, through printLog while debug output is on.
    /// Lines of level debug are logged only while debug output is on.
    void log(LogLevel level, std::string_view line) const;
    /// Whether a line of this level would reach anyone now; lets a caller skip composing it.
    bool isLogging(LogLevel level) const;

    /// The key with which the sign-with-items flow signs its token; absent until set. An empty
    /// key is stored as given, but the flow refuses it as it refuses an absent one. Setting the
    /// key (to any value, or to none) wipes the replaced key from memory, and with it every
    /// signing context the token maker keeps (platform::HMACKeyCache), on every thread, before
    /// the call returns.
    std::optional<std::string> jwtSigningKey() const;
    /// Sets the signing key (see jwtSigningKey()).
    void setJwtSigningKey(std::optional<std::string> key);

private:
    struct LogSink {
        LogHandler handler;
        LogLevel minimumLevel;
    };
    std::shared_ptr<const LogSink> logSink() const;

    const std::string deeplinkBaseURL_;
    const platform::URL iosInstallURL_;
    mutable std::shared_mutex mutex_;
    std::optional<TarloConfigure> options_;
    std::optional<std::string> jwtSigningKey_;
    std::atomic<bool> enableDebug_{false};
    mutable std::mutex logMutex_;
    std::shared_ptr<const LogSink> logSink_;  // guarded by logMutex_; null: standard output
};

}  // namespace tarlo
