/*
 * Runs register-scheme and unregister-scheme. Each first sets the main bundle and the app
 * configuration from the command line, then asks RedirectScheme for the configured scheme.
 * Registering hands the running program's path with the open-url argument to the desktop, then
 * reads the registration back to decide the exit code. Every failure prints the error's message
 * and code to standard error and exits with kRoundTripFailed.
 */
#include "scheme_command.h"

#include <cstdio>

#include "cli_support.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/desktop/redirect_scheme.h"
#include "tarlo/platform/bundle.h"

namespace tarlo::cli {

namespace {

/// The scheme of the client and bundle given on the command line.
desktop::DesktopResult<desktop::RedirectScheme> schemeOf(const SchemeOptions& options) {
    // Empty ids are usage errors, raised as an exception rather than returned as a DesktopResult.
    if (options.clientId.empty() || options.bundleId.empty()) {
        throw UsageError("--client-id and --bundle-id must not be empty");
    }
    // The main bundle and the app configuration are set before RedirectScheme::configured() is
    // asked for the scheme.
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary(options.bundleId, {}));
    // The base address is not used: registering talks to no service.
    TarloApp::shared().configure(
        TarloConfigure(options.clientId, 2, "http://127.0.0.1", std::nullopt));
    return desktop::RedirectScheme::configured();
}

int fail(const char* command, const desktop::DesktopError& error) {
    // The message may quote the client id, the bundle id or what the desktop's tools said.
    writeLine(stderr, "tarlo " + std::string(command) + ": " + error.message() + " (" +
                          std::string(desktop::toString(error.code())) + ")");
    return kRoundTripFailed;
}

/// Says what handles the scheme; kSuccess when it is this bundle's entry.
int report(const desktop::RedirectScheme& scheme) {
    auto status = scheme.handlerStatus();
    if (!status) {
        return fail("register-scheme", status.error());
    }
    const auto& value = status.value();
    // Registered means this bundle's entry is the handler. Otherwise the current handler, or "no
    // application", is named, and a missing entry is noted; that case exits with kRoundTripFailed.
    if (value.registered) {
        writeLine(stdout, "✓ " + scheme.scheme() + ": addresses are handled by " +
                              scheme.desktopFileName());
        return kSuccess;
    }
    writeLine(stdout, "✗ " + scheme.scheme() + ": addresses are handled by " +
                          (value.handler ? *value.handler : std::string("no application")) +
                          (value.entryInstalled ? "" : "; this bundle's entry is not installed"));
    return kRoundTripFailed;
}

}  // namespace

int runRegisterScheme(const SchemeOptions& options) {
    auto scheme = schemeOf(options);
    if (!scheme) {
        return fail("register-scheme", scheme.error());
    }
    // With check, nothing is changed; only the report decides the exit code.
    if (options.check) {
        return report(scheme.value());
    }
    auto program = desktop::RedirectScheme::runningProgram();
    if (!program) {
        return fail("register-scheme", program.error());
    }
    // The handler command is this program's path followed by open-url.
    auto done = scheme.value().registerHandler({program.value(), "open-url"});
    if (!done) {
        return fail("register-scheme", done.error());
    }
    writeLine(stdout, "registered " + program.value() + " open-url %u for " +
                          scheme.value().scheme() + ": addresses (entry " +
                          scheme.value().desktopFileName() + ")");
    // Success is judged by reading the registration back, not by registerHandler's return alone.
    return report(scheme.value());
}

int runUnregisterScheme(const SchemeOptions& options) {
    auto scheme = schemeOf(options);
    if (!scheme) {
        return fail("unregister-scheme", scheme.error());
    }
    // removed.value() tells whether a registration existed; both cases exit with kSuccess.
    auto removed = scheme.value().unregisterHandler();
    if (!removed) {
        return fail("unregister-scheme", removed.error());
    }
    writeLine(stdout,
              "✓ " + scheme.value().scheme() + ": " +
                  (removed.value()
                       ? "the registration of " + scheme.value().desktopFileName() + " is removed"
                       : scheme.value().desktopFileName() + " was not registered"));
    return kSuccess;
}

}  // namespace tarlo::cli
