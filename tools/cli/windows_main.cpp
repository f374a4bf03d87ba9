// The `tarlo` program as far as it is built for Windows: the offline JWT maker and the demo
// against the wallet emulators in this process. The commands that talk to a wallet service come
// once their Windows parts exist.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "demo_subcommand.h"
#include "jwt_subcommand.h"
#include "tarlo/config/version.h"

namespace {

using namespace tarlo::cli;
namespace emulator = tarlo::emulator;

/// The UTF-8 form of a UTF-16 text; no value when it is not UTF-16.
std::optional<std::string> utf8Of(const wchar_t* text) {
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, narrow.data(), length, nullptr,
                        nullptr);
    narrow.pop_back();  // the terminating NUL
    return narrow;
}

/// The command line's words in UTF-8, as on every other platform (main's own are in the ANSI
/// code page, which cannot hold every character). No value when a word is not UTF-16.
std::optional<std::vector<std::string>> argumentsInUTF8() {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        auto word = utf8Of(words[i]);
        if (!word) {
            LocalFree(words);
            return std::nullopt;
        }
        arguments.push_back(std::move(*word));
    }
    LocalFree(words);
    return arguments;
}

/// The signing key's environment variable, in UTF-8 for the command that reads it with getenv().
void keyVariableInUTF8() {
    if (const wchar_t* key = _wgetenv(L"TARLO_JWT_KEY")) {
        if (auto text = utf8Of(key)) {
            _putenv_s("TARLO_JWT_KEY", text->c_str());
        }
    }
}

int runProgram(int argc, char** argv) {
    CLI::App app("tarlo " + std::string(TARLO_SDK_VERSION) +
                 ": make the JWT of a sign form offline, or run the demo (the Windows build)");
    app.name("tarlo");
    app.set_version_flag("--version", std::string(TARLO_SDK_VERSION),
                         "Print the library's version and exit");
    app.require_subcommand(0, 1);
    app.footer(
        "Results go to standard output; errors to standard error.\n"
        "Exit codes: 0 success, 1 the token could not be made or a round trip failed, 2 bad "
        "usage.");
    JwtSubcommand jwt(app);

    DemoSubcommand demo(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? kSuccess : kUsage;
    }
    try {
        if (jwt.parsed()) {
            return jwt.run();
        }
        if (demo.parsed()) {
            return demo.run();
        }
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tarlo jwt: %s\nRun 'tarlo jwt --help' for more information.\n",
                     terminalSafe(error.what()).c_str());
        return kUsage;
    }
    std::fprintf(stderr, "tarlo: give a command\nRun 'tarlo --help' for more information.\n");
    return kUsage;
}

}  // namespace

int main() {
    // The output is the same bytes as on every platform: "\n" ends a line, never "\r\n", so a
    // token read from a pipe is the token.
    _setmode(_fileno(stdout), _O_BINARY);
    auto arguments = argumentsInUTF8();
    if (!arguments || arguments->empty()) {
        std::fprintf(stderr, "tarlo: the command line is not valid text\n");
        return kUsage;
    }
    keyVariableInUTF8();
    std::vector<char*> words;
    for (auto& argument : *arguments) {
        words.push_back(argument.data());
    }
    words.push_back(nullptr);
    try {
        return runProgram(static_cast<int>(arguments->size()), words.data());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarlo: %s\n", terminalSafe(error.what()).c_str());
        return kRoundTripFailed;
    }
}
