// The `tarlo` program: the library's main job as a demo, the wallet service emulator as a
// stand-alone server, the offline JWT maker, and login and signing against a real wallet service.
#include <fcntl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <map>
#include <optional>

#include "cli_support.h"
#include "demo_subcommand.h"
#include "emulator_command.h"
#include "jwt_subcommand.h"
#include "scheme_command.h"
#include "session_command.h"
#include "tarlo/config/version.h"
#include "wallet_command.h"

namespace {

using namespace tarlo::cli;
namespace emulator = tarlo::emulator;

// Top-level footer shared by the help text; the exit codes it lists are the kSuccess,
// kRoundTripFailed and kUsage returns below.
constexpr const char* kExitCodes =
    "Results go to standard output; progress, failures and errors to standard error.\n"
    "Exit codes: 0 success, 1 a round trip failed (the error's name and code are printed), 2 bad "
    "usage, 130 interrupted (Ctrl-C).";

constexpr const char* kDemoFooter =
    "Starts the wallet service emulator (a real HTTP server on 127.0.0.1) and the wallet app\n"
    "emulator in this process, configures the library (client id demo.tarlo.app, bundle id\n"
    "com.example.demo, a JWT signing key) and runs logIn, requestUserInfo, sign(query) and\n"
    "sign(address, items), printing what was sent, what the wallet did, what came back and on\n"
    "which thread each completion ran.\n\n"
    "Exit codes: 0 every round trip ended confirmed; 1 one did not (with --reject, --cancel and\n"
    "--leave-pending this is the expected outcome); 2 bad usage.";

constexpr const char* kEmulatorFooter =
    "Serves the wallet service's REST API on 127.0.0.1 (POST /api/v2/a2a/prepare,\n"
    "GET /api/v2/a2a/result, POST /api/v2/oauth/token, GET /api/v2/oauth/userinfo), checks every\n"
    "request against the wire protocol, and prints its base URL alone on the first line and then\n"
    "each registered request. Stops on SIGINT or SIGTERM.\n\n"
    "Control API (same port, JSON bodies):\n"
    "  GET    /control/requests              registered requests, oldest first\n"
    "  POST   /control/requests/ID/decision  "
    "{\"decision\":\"approve|reject|cancel|pending|none\"}\n"
    "  POST   /control/auto                  {\"decision\":...} for every newly registered "
    "request\n"
    "  POST   /control/faults/ENDPOINT       ENDPOINT: prepare, result, token or userinfo; body\n"
    "         "
    "{\"status\",\"body\",\"bodyBase64\",\"contentType\",\"delayMs\",\"closeMidBody\",\"location\","
    "\"times\"}\n"
    "         (all optional): that endpoint misbehaves\n"
    "  DELETE /control/faults                clears every fault\n"
    "  GET    /control/violations            requests that broke the protocol\n"
    "  DELETE /control/records               forgets recorded requests and violations\n"
    "  GET    /control/stats                 {\"connections\":N,\"requests\":N}\n\n"
    "Decisions: approve (a login gets a code, a signing its signatures), reject (status\n"
    "\"unknown\"), cancel (the result answers 404 \"canceled\"), pending (status \"pending\"), "
    "none\n"
    "(status \"prepare\").\n"
    "Example: curl -s -d '{\"decision\":\"approve\"}' "
    "http://127.0.0.1:8700/control/requests/ID/decision\n\n"
    "Exit codes: 0 stopped by a signal, 1 cannot serve (port in use, bad certificate), 2 bad "
    "usage.";

constexpr const char* kWalletFooter =
    "Opens the wallet through the platform's application port (xdg-open), then waits for the\n"
    "address the wallet opens to send the user back (the redirect URI, \"tarlo\" + the client\n"
    "id up to its first \".\" + \"://\" + the bundle id). It arrives on standard input (one\n"
    "address a line) or from `tarlo open-url URL`, run by the desktop's handler of that scheme.\n"
    "The wallet's address is printed with its request id as a fingerprint; whole (to be opened\n"
    "by hand) with --no-open or when the desktop cannot open it. Ctrl-C (exit code 130) or the\n"
    "timeout (--timeout, counted from the start) ends the round trip.\n\n"
    "TARLO_BASE_URL, TARLO_CLIENT_ID and TARLO_BUNDLE_ID stand in for --base-url, --client-id\n"
    "and --bundle-id when those are not given. The result goes to standard output; progress,\n"
    "the wallet's address and failures, with their cause (HTTP status and an excerpt of the\n"
    "answer, or the transport's message), to standard error. With --json standard output holds\n"
    "one JSON object: \"ok\", \"outcome\" (confirmed, rejected, cancelled, undecided, timed_out,\n"
    "interrupted, unreachable, no_wallet, refused, failed), \"message\", \"error\" or\n"
    "\"status\", and the token (by fingerprint), account or result.\n\n"
    "Exit codes: 0 success, 1 the round trip failed (the error's name and code, or the result's\n"
    "status, are printed), 2 bad usage, 130 interrupted (Ctrl-C).";

// Adds the options that login, sign and resume share, all writing into the one WalletOptions the
// caller passes. The three connection options are required, but each can also be filled from its
// environment variable, so a command line without them still parses when the environment provides
// them.
void addWalletOptions(CLI::App* command, WalletOptions& options) {
    command->add_option("--base-url", options.baseURL, "The wallet service's REST base address")
        ->required()
        ->envname("TARLO_BASE_URL");
    command->add_option("--client-id", options.clientId, "The client id the wallet service issued")
        ->required()
        ->envname("TARLO_CLIENT_ID");
    command
        ->add_option("--bundle-id", options.bundleId,
                     "This host's bundle identifier (the redirect URI's host)")
        ->required()
        ->envname("TARLO_BUNDLE_ID");
    // CLI::Range refuses values outside 1 to 86400 seconds at parse time, and capture_default_str
    // shows the field's initial value in the help text.
    command
        ->add_option("--timeout", options.timeoutSeconds,
                     "Seconds the round trip may take, the wait for the wallet included")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    command
        ->add_option("--cacert", options.caFile,
                     "PEM file of certificate authorities to trust besides the system's")
        ->check(CLI::ExistingFile);
    // The callback runs only when --proxy is given, so options.proxy is assigned only then. An
    // explicitly empty value is passed on as given rather than being treated as absent.
    command->add_option_function<std::string>(
        "--proxy", [&options](const std::string& proxy) { options.proxy = proxy; },
        "Proxy for the wallet service, e.g. http://127.0.0.1:3128 (\"\": none; "
        "default: the http_proxy/https_proxy environment)");
    // The lower bound is 0.001 rather than 0, so a zero or negative per-request timeout is refused
    // while parsing.
    command
        ->add_option("--timeout-per-request", options.requestTimeoutSeconds,
                     "Seconds each request to the wallet service may take (default 60)")
        ->check(CLI::Range(0.001, 86400.0));
    command->add_flag("--debug", options.debug,
                      "Switch the library's debug trace on (secrets redacted)");
    command->add_flag("--no-open", options.noOpen,
                      "Open nothing; print the wallet's address whole instead (it holds the "
                      "request id)");
    // The wallet footer is set here, but login sets its own footer afterwards, which replaces this
    // one for that command.
    command->footer(kWalletFooter);
}

constexpr const char* kRememberFooter =
    "--remember keeps the token, its issue time and the account in the desktop's keyring (the\n"
    "Secret Service: gnome-keyring, KWallet, KeePassXC); --remember=file in a plain-text file\n"
    "(mode 0600) under $XDG_STATE_HOME/tarlo, readable by anything that can read your files.\n"
    "`tarlo whoami` shows the kept login, `tarlo logout` forgets it.";

// Declares --remember as a flag with a default value: a bare --remember stores "secret-service",
// while --remember=file stores "file". IsMember refuses any other value, so later code only ever
// sees one of those two strings or the field's initial value.
void addRememberOption(CLI::App* command, std::string& remember, const std::string& help) {
    command->add_flag("--remember{secret-service}", remember, help)
        ->check(CLI::IsMember({"secret-service", "file"}));
}

// whoami and logout each get their own SessionOptions. The client id and bundle id are required
// here with no environment fallback, unlike the wallet commands.
void addSessionOptions(CLI::App* command, SessionOptions& options) {
    command->add_option("--client-id", options.clientId, "The client id the login belongs to")
        ->required();
    command->add_option("--bundle-id", options.bundleId, "This host's bundle identifier")
        ->required();
    addRememberOption(command, options.remember,
                      "Where the login is kept: the keyring (the default), or with "
                      "--remember=file the plain-text file");
}

// Shared by decide and requests, and both calls bind the same variables. Sharing is possible
// because the emulator accepts at most one of the two subcommands.
void addControlOptions(CLI::App* command, int& port, std::string& baseURL, std::string& caFile) {
    auto* portOption = command->add_option("--port", port, "Port of the emulator on 127.0.0.1")
                           ->check(CLI::Range(1, 65535))
                           ->capture_default_str();
    // excludes makes --port together with --base-url a usage error. When only --base-url is given
    // it wins, and the port is ignored when the control target is built.
    command
        ->add_option("--base-url", baseURL,
                     "Base URL of the emulator, e.g. https://127.0.0.1:8443 (instead of --port)")
        ->excludes(portOption);
    command->add_option("--cacert", caFile, "CA certificate to trust for an https base URL")
        ->check(CLI::ExistingFile);
}

/// "tarlo login", "tarlo emulator decide": the command's words as typed.
std::string commandPath(const CLI::App* command) {
    // Builds the command path by prepending each parent's name. For example, decide under emulator
    // under the application gives "tarlo emulator decide".
    std::string path = command->get_name();
    for (const CLI::App* parent = command->get_parent(); parent != nullptr;
         parent = parent->get_parent()) {
        path = parent->get_name() + " " + path;
    }
    return path;
}

/// How a command line CLI11 refuses is reported: the command that was being parsed, what is
/// wrong with its words, and where its help is.
std::string usageFailure(const CLI::App* app, const CLI::Error& error) {
    // get_subcommands lists the subcommands that were parsed, so following the first one down
    // reaches the deepest command the words got to. Its path then names the failing command, as in
    // "tarlo emulator decide: ...".
    const CLI::App* command = app;
    while (!command->get_subcommands().empty()) {
        command = command->get_subcommands().front();
    }
    const std::string path = commandPath(command);
    // The message passes through terminalSafe because CLI11's text can quote words from the
    // command line.
    return path + ": " + terminalSafe(error.what()) + "\nRun '" + path +
           " --help' for more information.\n";
}

int runProgram(int argc, char** argv) {
    // The version macro goes into the title, so --help shows the library version the program was
    // built with.
    CLI::App app("tarlo " + std::string(TARLO_SDK_VERSION) +
                 ": log in with, and sign through, a wallet application (the tarlo library's "
                 "command-line program)");
    app.name("tarlo");
    app.set_version_flag("--version", std::string(TARLO_SDK_VERSION),
                         "Print the library's version (TARLO_SDK_VERSION) and exit");
    // At most one command; none is reported after parsing, so that an unknown word or flag is
    // named instead of "a subcommand is required".
    app.require_subcommand(0, 1);
    app.footer(kExitCodes);
    // With this, app.exit prints usage errors in the usageFailure format instead of CLI11's
    // default message.
    app.failure_message(usageFailure);

    // tarlo demo
    DemoSubcommand demo(app);
    demo.command()->footer(kDemoFooter);

    // tarlo emulator [decide | requests]
    EmulatorServerOptions serverOptions;
    bool https = false;
    std::string certificate, privateKey, autoDecision = "none";
    auto* emulatorCommand = app.add_subcommand(
        "emulator", "Run the wallet service emulator on 127.0.0.1 for integration tests");
    // Zero or one subcommand: with none, emulator runs the server itself; decide and requests talk
    // to one that is already running.
    emulatorCommand->require_subcommand(0, 1);
    // The pointer is kept so that the dispatch can tell whether --port was given on emulator
    // itself and pass that port down to decide or requests.
    auto* serverPort =
        emulatorCommand
            ->add_option("--port", serverOptions.port, "Port on 127.0.0.1 (0: any free port)")
            ->check(CLI::Range(0, 65535))
            ->capture_default_str();
    auto* httpsFlag =
        emulatorCommand->add_flag("--https", https, "Serve HTTPS (with --cert and --key)");
    auto* certOption =
        emulatorCommand->add_option("--cert", certificate, "PEM server certificate (chain)")
            ->check(CLI::ExistingFile);
    auto* keyOption =
        emulatorCommand->add_option("--key", privateKey, "PEM private key, unencrypted")
            ->check(CLI::ExistingFile);
    // These three needs() together mean that --https, --cert and --key must all be given or all be
    // left out.
    httpsFlag->needs(certOption)->needs(keyOption);
    certOption->needs(httpsFlag);
    keyOption->needs(httpsFlag);
    // The value is restricted to the five decision names. The emulator branch converts it with
    // decisionFromName and dereferences the result without a check, so this restriction, together
    // with the "none" initial value, is what that dereference relies on.
    emulatorCommand
        ->add_option("--auto", autoDecision,
                     "The decision every newly registered request gets at once")
        ->check(CLI::IsMember({"approve", "reject", "cancel", "pending", "none"}))
        ->capture_default_str();
    emulatorCommand
        ->add_option("--history", serverOptions.historyLimit,
                     "How many requests, tokens and records to keep (the oldest are forgotten)")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    emulatorCommand->footer(kEmulatorFooter);

    // Shared by decide and requests through addControlOptions; only the one that was parsed has
    // filled them.
    std::string requestId, decision, controlBase, caFile;
    // Default control port, used when neither --port nor --base-url is given and emulator's own
    // --port is not given either.
    int controlPort = 8700;
    auto* decide = emulatorCommand->add_subcommand(
        "decide", "Decide a request at a running emulator, as the wallet's user would");
    decide
        ->add_option("REQUEST_ID", requestId,
                     "The request's id (see `tarlo emulator requests`), or `last`: the one "
                     "registered last")
        ->required();
    decide->add_option("DECISION", decision, "approve, reject, cancel, pending or none")
        ->required()
        ->check(CLI::IsMember({"approve", "reject", "cancel", "pending", "none"}));
    addControlOptions(decide, controlPort, controlBase, caFile);
    decide->footer("Exit codes: 0 decided, 1 unknown request or no emulator there, 2 bad usage.");
    auto* requests = emulatorCommand->add_subcommand(
        "requests", "List the requests a running emulator registered");
    addControlOptions(requests, controlPort, controlBase, caFile);
    requests->footer("Exit codes: 0 listed, 1 no emulator there, 2 bad usage.");

    // tarlo jwt
    JwtSubcommand jwt(app);

    // tarlo login, tarlo sign, tarlo open-url
    WalletOptions loginOptions;
    auto* login = app.add_subcommand(
        "login", "Log in through the wallet against a wallet service, then read the account");
    addWalletOptions(login, loginOptions);
    login->add_flag("--show-token", loginOptions.showToken,
                    "Print the whole access token (it is a secret)");
    addRememberOption(login, loginOptions.remember,
                      "Keep the login for later runs: in the desktop's keyring (Secret Service), "
                      "or with --remember=file in a plain-text file (a warning is printed)");
    // The remember text is appended to the wallet text because this call replaces the footer that
    // addWalletOptions set.
    login->footer(std::string(kWalletFooter) + "\n\n" + kRememberFooter);
    WalletOptions signOptions;
    auto* sign =
        app.add_subcommand("sign", "Have the wallet sign a query text against a wallet service");
    sign->add_option("--query", signOptions.query, "The text to sign")->required();
    addWalletOptions(sign, signOptions);
    // The structured binding copies each pair, but the second member is a pointer, so the flag
    // still binds to the real WalletOptions of login and of sign.
    for (auto [command, options] :
         {std::pair{login, &loginOptions}, std::pair{sign, &signOptions}}) {
        command->add_flag("--no-journal", options->noJournal,
                          "Keep no journal of the round trip: `tarlo resume` cannot finish it if "
                          "this program is closed while the wallet has it");
    }
    WalletOptions resumeOptions;
    auto* resume = app.add_subcommand(
        "resume",
        "Finish the round trip of a `tarlo login` or `tarlo sign` that was closed while "
        "the wallet had it");
    addWalletOptions(resume, resumeOptions);
    resume->add_flag("--show-token", resumeOptions.showToken,
                     "Print the whole access token of a login (it is a secret)");
    addRememberOption(resume, resumeOptions.remember,
                      "Keep a resumed login for later runs, as `tarlo login --remember` does");
    // --json is added after addRememberOption and the other per-command options, and covers all
    // three round-trip commands, including resume.
    for (auto [command, options] : {std::pair{login, &loginOptions}, std::pair{sign, &signOptions},
                                    std::pair{resume, &resumeOptions}}) {
        command->add_flag("--json", options->json,
                          "Print one JSON object on standard output (success and failure alike) "
                          "instead of the result's lines");
    }
    // The resume footer replaces the wallet footer that addWalletOptions set for this command.
    resume->footer(
        "`tarlo login` and `tarlo sign` keep their round trip in a journal while the wallet has\n"
        "it ($XDG_STATE_HOME/tarlo/pending, default ~/.local/state; never a code, token or query\n"
        "text). If the program was closed meanwhile, `tarlo resume` with the same client id and\n"
        "bundle id asks the wallet service for the outcome and prints it as the closed command\n"
        "would have. Nothing is opened. Nothing pending, an expired round trip (its entry is\n"
        "removed) or a round trip another tarlo still waits for is reported.\n\n"
        "Exit codes: 0 success, 1 nothing resumed or the round trip failed (the error's name and\n"
        "code, or the result's status, are printed), 2 bad usage.");
    // tarlo whoami, tarlo logout
    SessionOptions whoamiOptions, logoutOptions;
    auto* whoami = app.add_subcommand(
        "whoami", "Show the login that `tarlo login --remember` kept, and how long it is valid");
    addSessionOptions(whoami, whoamiOptions);
    whoami->add_flag("--json", whoamiOptions.json, "Print one JSON object instead of text");
    whoami->footer(
        "Reads the remembered login of the client id and bundle id (nothing is sent).\n"
        "Exit codes: 0 someone is logged in, 1 nobody is (nothing kept, or the login expired) or "
        "the\nstore failed (the reason is printed), 2 bad usage.");
    auto* logout =
        app.add_subcommand("logout", "Forget the login that `tarlo login --remember` kept");
    addSessionOptions(logout, logoutOptions);
    logout->footer("Exit codes: 0 no login is kept any more, 1 the store failed, 2 bad usage.");

    // Filled only when open-url is parsed. openURLBundle stays empty when --bundle-id is not
    // given, and runOpenURL receives it that way.
    std::string address, openURLBundle;
    auto* openURL = app.add_subcommand(
        "open-url",
        "Hand an address the wallet opened to the waiting `tarlo login` or `tarlo sign`");
    openURL->add_option("URL", address, "The address, e.g. tarlodemo://com.example.host?...")
        ->required();
    // Not required. When it is left out, the string passed to runOpenURL is empty.
    openURL->add_option("--bundle-id", openURLBundle,
                        "The bundle id of the waiting program (default: the address's host)");
    openURL->footer(
        "Meant for the desktop's scheme handler: `tarlo register-scheme` makes the desktop run\n"
        "it for the redirect URI's scheme. When no program waits (it was closed while the wallet\n"
        "had the round trip), `tarlo resume` finishes the round trip.\n"
        "Exit codes: 0 the waiting program took it, 1 nobody waits or it is not that program's\n"
        "redirect URI, 2 bad usage.");

    // tarlo register-scheme, tarlo unregister-scheme
    SchemeOptions schemeOptions;
    auto* registerScheme = app.add_subcommand(
        "register-scheme",
        "Make the desktop run `tarlo open-url` for the redirect URI's scheme (xdg-utils)");
    auto* unregisterScheme =
        app.add_subcommand("unregister-scheme", "Remove what `tarlo register-scheme` registered");
    // Both commands bind the same SchemeOptions, which is enough because at most one subcommand
    // runs. --check is added only to register-scheme, so it stays false for unregister-scheme.
    for (auto* command : {registerScheme, unregisterScheme}) {
        command
            ->add_option("--client-id", schemeOptions.clientId,
                         "The client id (its part before the first \".\" makes the scheme)")
            ->required();
        command
            ->add_option("--bundle-id", schemeOptions.bundleId,
                         "The bundle identifier (the redirect URI's host; it names the entry)")
            ->required();
    }
    registerScheme->add_flag("--check", schemeOptions.check,
                             "Change nothing: report whether the scheme is registered");
    registerScheme->footer(
        "Writes $XDG_DATA_HOME/applications/<bundle id>.tarlo-redirect.desktop (default\n"
        "~/.local/share/applications) with Exec=<this program's absolute path> open-url %u and\n"
        "makes it the default handler with `xdg-mime default`; refreshes the desktop database\n"
        "with `update-desktop-database` when it is installed.\n"
        "Exit codes: 0 registered, 1 it could not be (the reason is printed), 2 bad usage.");
    unregisterScheme->footer(
        "Removes the entry and its associations in $XDG_CONFIG_HOME/mimeapps.list.\n"
        "Exit codes: 0 removed or nothing was registered, 1 it could not be, 2 bad usage.");

    // The top level keeps what it does not know (set after the commands were added, so that
    // they do not inherit it): an unknown command or flag is then named below.
    app.allow_extras();
    // Named first, also when a command after it has an error of its own.
    auto unknownWord = [&app]() -> std::optional<int> {
        // Walks from the application down the chain of parsed subcommands and reports the first
        // level that kept leftover words. The error names that level's command path and returns
        // kUsage at once.
        for (const CLI::App* command = &app; command != nullptr;) {
            if (auto extra = command->remaining(); !extra.empty()) {
                // A leftover starting with '-' is called a flag. Otherwise it is a command at the
                // top level and an argument deeper down. For example, "tarlo --bogus" prints
                // "tarlo: unknown flag --bogus", and "tarlo frobnicate" prints "tarlo: unknown
                // command frobnicate".
                const bool flag = extra.front().rfind('-', 0) == 0;
                const std::string path = commandPath(command);
                std::fprintf(stderr, "%s: unknown %s %s\nRun '%s --help' for more information.\n",
                             path.c_str(),
                             flag              ? "flag"
                             : command == &app ? "command"
                                               : "argument",
                             terminalSafe(extra.front()).c_str(), path.c_str());
                return kUsage;
            }
            // Follows only the first parsed subcommand, the same path usageFailure takes.
            auto used = command->get_subcommands();
            command = used.empty() ? nullptr : used.front();
        }
        return std::nullopt;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // An exit code of 0 marks --help or --version, which are answered without looking for
        // unknown words. Any real error first gives an unknown word the chance to be reported in
        // its place.
        if (error.get_exit_code() != 0) {
            if (auto code = unknownWord()) {
                return *code;
            }
        }
        // app.exit prints the help, the version or the usageFailure text and returns the error's
        // exit code; 0 maps to kSuccess and anything else to kUsage.
        return app.exit(error) == 0 ? kSuccess : kUsage;
    }
    // A successful parse still leaves the top level's extras unreported, because allow_extras
    // keeps CLI11 from refusing them, so they are checked again here.
    if (auto code = unknownWord()) {
        return *code;
    }
    // require_subcommand(0, 1) lets a command line with no command parse, so its absence is
    // reported here together with the full help.
    if (app.get_subcommands().empty()) {
        std::fprintf(stderr, "tarlo: a command is required\n%s", app.help().c_str());
        return kUsage;
    }

    // Records which command is running, so the UsageError handler can name it. It stays null only
    // if the error comes before any branch sets it.
    CLI::App* used = nullptr;
    try {
        if (demo.parsed()) {
            used = demo.command();
            return demo.run();
        }
        // Checked before emulatorCommand because parsing decide or requests also marks their
        // parent as parsed. Testing the parent first would start a server instead of contacting
        // one.
        if (decide->parsed() || requests->parsed()) {
            used = decide->parsed() ? decide : requests;
            // Emulator's --port is used only when the subcommand has no --port of its own. For
            // example, "emulator --port 9000 decide last approve" targets port 9000, and "emulator
            // --port 9000 decide --port 9100 ..." targets port 9100.
            if (serverPort->count() > 0 && used->get_option("--port")->count() == 0) {
                controlPort = serverOptions.port;  // `tarlo emulator --port N decide ...`
            }
            ControlTarget target{controlBase.empty()
                                     ? "http://127.0.0.1:" + std::to_string(controlPort)
                                     : controlBase,
                                 caFile.empty() ? std::nullopt : std::optional(caFile)};
            return decide->parsed() ? runDecide(target, requestId, decision)
                                    : runListRequests(target);
        }
        if (emulatorCommand->parsed()) {
            used = emulatorCommand;
            // TLS files are set only with --https, and the needs() rules guarantee that both paths
            // were given in that case.
            if (https) {
                serverOptions.tls = emulator::TLSFiles{certificate, privateKey};
            }
            serverOptions.autoDecision = *emulator::decisionFromName(autoDecision);
            // Blocks SIGINT and SIGTERM in this thread before the server starts. Threads created
            // afterwards inherit the mask, so the signals stay pending instead of taking their
            // default action while the server runs.
            blockStopSignals();
            return runEmulatorServer(serverOptions);
        }
        if (jwt.parsed()) {
            used = jwt.command();
            return jwt.run();
        }
        if (login->parsed()) {
            used = login;
            return runLogin(loginOptions);
        }
        if (sign->parsed()) {
            used = sign;
            return runSign(signOptions);
        }
        if (resume->parsed()) {
            used = resume;
            return runResume(resumeOptions);
        }
        if (whoami->parsed()) {
            used = whoami;
            return runWhoami(whoamiOptions);
        }
        if (logout->parsed()) {
            used = logout;
            return runLogout(logoutOptions);
        }
        if (openURL->parsed()) {
            used = openURL;
            return runOpenURL(address, openURLBundle);
        }
        if (registerScheme->parsed()) {
            used = registerScheme;
            return runRegisterScheme(schemeOptions);
        }
        if (unregisterScheme->parsed()) {
            used = unregisterScheme;
            return runUnregisterScheme(schemeOptions);
        }
    } catch (const UsageError& error) {
        // The error may quote what came from outside: an address the desktop handed over, a
        // value from the environment.
        const std::string command = used ? commandPath(used) : "tarlo";
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for more information.\n", command.c_str(),
                     terminalSafe(error.what()).c_str(), command.c_str());
        return kUsage;
    }
    // Returned only when none of the commands above reports being parsed.
    return kUsage;
}

}  // namespace

// Runs the program, turning any std::exception that escapes runProgram into a message on standard
// error and kRoundTripFailed; UsageError is already handled inside the dispatch.
int main(int argc, char** argv) {
    // A launcher may start the program with standard input, output or error closed: the next
    // file or socket opened would take their numbers and be read or written as them.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD fails on a descriptor that is not open, which is how a closed standard stream is
        // detected.
        if (::fcntl(fd, F_GETFD) < 0) {
            // Standard input is reopened read-only and the two output streams write-only. Because
            // open returns the lowest free number and the loop fills 0, 1 and 2 in order, the new
            // descriptor usually is fd itself, so no dup2 is needed.
            int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    // terminalSafe is applied because an exception's message can carry text from outside the
    // program.
    try {
        return runProgram(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarlo: %s\n", terminalSafe(error.what()).c_str());
        return kRoundTripFailed;
    }
}
