/*
 * Holds the SDK's process configuration: the options set by configure, the JWT signing key, the
 * debug flag and the host's log handler. Options and key are read under mutex_'s shared lock and
 * changed under its exclusive lock. The log sink has its own logMutex_, so a logging call copies
 * the sink's shared pointer and calls the handler after that lock is released. With a host
 * handler, lines at or above its minimum level go to it; without one, output goes to standard
 * output only while debug is enabled. Debug lines are dropped in every case unless debug is
 * enabled.
 */
#include "tarlo/config/tarlo_app.h"

#include <mutex>

#include "tarlo/platform/bundle.h"
#include "tarlo/platform/hmac.h"
#include "tarlo/platform/hmac_key_cache.h"
#include "tarlo/platform/standard_output.h"
#include "tarlo/version.h"
#include "tarlo_build_settings.h"

const char* TARLO_SDK_VERSION = TARLO_VERSION_STRING;

namespace tarlo {

namespace {

platform::URL parseInstallURL() {
    auto url = platform::URL::make(TARLO_BUILD_INSTALL_URL);
    if (!url) {
        // A build-time setting; the build checks it, so this cannot happen in a released build.
        std::abort();
    }
    return *url;
}

// Overwrites the key's bytes before dropping it, so the released buffer does not keep the secret.
void wipe(std::optional<std::string>& secret) {
    if (secret && !secret->empty()) {
        platform::wipeBytes(secret->data(), secret->size());
    }
    secret.reset();
}

}  // namespace

TarloApp::TarloApp()
    : deeplinkBaseURL_(TARLO_BUILD_DEEPLINK_BASE_URL), iosInstallURL_(parseInstallURL()) {}

TarloApp::~TarloApp() {
    wipe(jwtSigningKey_);
}

TarloApp& TarloApp::shared() {
    // Never deleted, so it stays usable during static destruction at exit.
    static TarloApp* instance = new TarloApp();  // lives until the process ends
    return *instance;
}

std::string TarloApp::currentVersion() {
    return TARLO_VERSION_STRING;
}

std::optional<TarloConfigure> TarloApp::options() const {
    std::shared_lock lock(mutex_);
    return options_;
}

void TarloApp::configure(TarloConfigure configuration) {
    std::unique_lock lock(mutex_);
    options_ = std::move(configuration);
}

bool TarloApp::configure(std::string_view baseURL) {
    // Without a TarloClientId string in the main bundle, nothing is configured and the earlier
    // options stay.
    auto value = platform::Bundle::main()->objectForInfoDictionaryKey("TarloClientId");
    if (!value || value->string() == nullptr) {
        return false;
    }
    // The client id comes from the bundle, the base URL from the caller, and the other fields are
    // fixed.
    configure(TarloConfigure(*value->string(), 2, std::string(baseURL), TarloWechatConfigure("")));
    return true;
}

std::optional<std::string> TarloApp::clientId() const {
    std::shared_lock lock(mutex_);
    if (!options_) {
        return std::nullopt;
    }
    return options_->clientId;
}

std::optional<std::string> TarloApp::currentBaseURL() const {
    std::shared_lock lock(mutex_);
    if (!options_) {
        return std::nullopt;
    }
    return options_->baseURL;
}

std::string_view toString(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
    }
    // Reached only for a value outside the four named levels.
    return "error";
}

namespace {

/// The text without the line feeds (and carriage returns) at its end.
std::string_view withoutLineEnd(std::string_view text) {
    // "done\r\n" becomes "done"; a line made only of line ends becomes empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

/// Hands one line to a host's handler; what the handler throws is dropped.
void deliver(const LogHandler& handler, LogLevel level, std::string_view line) noexcept {
    // noexcept together with the catch means a throwing host handler can never raise an exception
    // inside SDK code that logs.
    try {
        handler(level, withoutLineEnd(line));
    } catch (...) {
    }
}

}  // namespace

std::shared_ptr<const TarloApp::LogSink> TarloApp::logSink() const {
    std::lock_guard lock(logMutex_);
    // The caller gets its own reference, so a handler swapped out meanwhile stays alive for a
    // delivery in progress.
    return logSink_;
}

void TarloApp::setLogHandler(LogHandler handler, LogLevel minimumLevel) {
    std::shared_ptr<const LogSink> sink;
    // An empty handler leaves the sink null, which restores the standard output path.
    if (handler) {
        sink = std::make_shared<const LogSink>(LogSink{std::move(handler), minimumLevel});
    }
    std::lock_guard lock(logMutex_);
    logSink_.swap(sink);
    // The replaced handler is destroyed after the lock is released (or by a delivery still
    // holding it).
}

bool TarloApp::isLogging(LogLevel level) const {
    if (level == LogLevel::debug && !getEnableDebug()) {
        return false;
    }
    auto sink = logSink();
    // With a sink, the sink's minimum decides. Without one, output happens only while debug is on.
    return sink ? level >= sink->minimumLevel : getEnableDebug();
}

void TarloApp::log(LogLevel level, std::string_view line) const {
    if (level == LogLevel::debug && !getEnableDebug()) {
        return;
    }
    if (auto sink = logSink()) {
        // Levels below the host's minimum are dropped, not printed, when a handler is set.
        if (level >= sink->minimumLevel) {
            deliver(sink->handler, level, line);
        }
        return;
    }
    if (level == LogLevel::debug) {
        printLog(line);
    } else {
        // Non-debug lines get a level prefix, such as "tarlo warning:", before going to standard
        // output.
        printLog({"tarlo " + std::string(toString(level)) + ":", line});
    }
}

void TarloApp::printLog(std::initializer_list<std::string_view> items, std::string_view separator,
                        std::string_view terminator) const {
    // Nothing happens unless debug is enabled, even with a host handler installed.
    if (!getEnableDebug() || items.size() == 0) {
        return;
    }
    if (auto sink = logSink()) {
        // The joined text is delivered as a debug line, so a host minimum above debug drops it.
        if (sink->minimumLevel > LogLevel::debug) {
            return;
        }
        std::string text;
        std::size_t index = 0;
        for (auto item : items) {
            // Items are joined into one line. For example, {"a","b"} with separator " " and
            // terminator "\n" gives "a b\n", and deliver hands over "a b".
            text.append(item);
            text.append(++index == items.size() ? terminator : separator);
        }
        deliver(sink->handler, LogLevel::debug, text);
        return;
    }
    std::size_t index = 0;
    for (auto item : items) {
        std::string text(item);
        text.append(++index == items.size() ? terminator : separator);
        // Without a handler, each item is written separately, followed by its separator or, for
        // the last one, the terminator.
        platform::writeStandardOutput(text);
    }
}

std::optional<std::string> TarloApp::jwtSigningKey() const {
    std::shared_lock lock(mutex_);
    return jwtSigningKey_;
}

void TarloApp::setJwtSigningKey(std::optional<std::string> key) {
    {
        std::unique_lock lock(mutex_);
        wipe(jwtSigningKey_);
        jwtSigningKey_ = std::move(key);
    }
    // The signing contexts cached for the old key hold it too.
    platform::HMACKeyCache::wipe();
}

}  // namespace tarlo
