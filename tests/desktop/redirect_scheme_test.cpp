// Registering the redirect scheme with the real xdg-utils (and GLib's launcher, and
// desktop-file-validate, as independent readers of the entry) in a desktop of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/run_program.h"
#include "support/desktop_sandbox.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/desktop/redirect_scheme.h"
#include "tarlo/platform/bundle.h"

namespace tarlo::desktop {
namespace {

namespace fs = std::filesystem;
using platform::linux_adapter::runProgram;

// Returns the whole file as text; a file that cannot be opened gives an empty string, which the
// launcher test's polling loop relies on while args.txt does not exist yet.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders, writes a shell script and sets its permissions to exactly owner read,
// write and execute, so it can be put on PATH to stand in for a real tool.
void writeScript(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// Each test runs inside its own DesktopSandbox; paths such as "config/mimeapps.list" and
// "data/applications" are resolved inside it through sandbox_.path.
class RedirectSchemeTest : public testing::Test {
protected:
    // The default configuration, under which RegisterQueryUnregister expects the scheme "tarloapp"
    // and the entry name "com.example.host.tarlo-redirect.desktop"; tests that need another client
    // id or bundle identifier call configure again.
    void SetUp() override { configure("app.example.tarlo", "com.example.host"); }
    // Clears the main bundle so the next test does not inherit this test's bundle identifier.
    void TearDown() override { platform::Bundle::setMain(nullptr); }

    // Installs a main bundle whose identifier is `bundle` (none when nullopt) and configures the
    // shared TarloApp with `clientId`; RedirectScheme::configured reads both, as the cases in
    // ConfigurationThatCannotBeRegistered show.
    static void configure(const std::string& clientId, const std::optional<std::string>& bundle) {
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary(bundle, {}));
        TarloApp::shared().configure(
            TarloConfigure(clientId, 2, "http://127.0.0.1:1", std::nullopt));
    }

    // Builds the scheme from the current configuration and records the error message on failure;
    // the conditional keeps error() from being called on a successful result.
    RedirectScheme scheme() {
        auto made = RedirectScheme::configured();
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
        return std::move(made.value());
    }

    // The scheme's desktop entry is expected directly in the sandbox's data/applications folder,
    // under the scheme's own file name.
    std::string entryPath(const RedirectScheme& s) const {
        return sandbox_.path("data/applications/" + s.desktopFileName());
    }

    // Asks the real xdg-mime which entry handles the type and keeps the first line only, so
    // "name.desktop\n" compares equal to "name.desktop"; output with no newline is kept whole,
    // because find returns npos.
    static std::string queryDefault(const std::string& mimeType) {
        auto run = runProgram({"xdg-mime", "query", "default", mimeType});
        EXPECT_TRUE(run.succeeded()) << run.errorOutput;
        return run.output.substr(0, run.output.find('\n'));
    }

    /// A folder of links to every program on $PATH but `hidden`, put first on $PATH instead.
    void hidePrograms(const std::vector<std::string>& hidden) {
        // The replacement PATH consists of this one folder alone, so a hidden program cannot be
        // found anywhere.
        std::string bin = sandbox_.path("bin-without");
        fs::create_directories(bin);
        // Walks the PATH folders in order, split on ':'.
        std::stringstream path(getenv("PATH"));
        for (std::string folder; std::getline(path, folder, ':');) {
            // With the error_code overload, a PATH folder that is missing or unreadable yields no
            // entries instead of throwing.
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder, error)) {
                auto name = entry.path().filename().string();
                // The exists check means the first folder that has a given name wins, the same
                // shadowing order a PATH lookup uses.
                if (std::find(hidden.begin(), hidden.end(), name) == hidden.end() &&
                    !fs::exists(bin + "/" + name)) {
                    // A link that cannot be made is skipped through `error` rather than stopping
                    // the test.
                    fs::create_symlink(entry.path(), bin + "/" + name, error);
                }
            }
        }
        sandbox_.setVariable("PATH", bin);
    }

    test::DesktopSandbox sandbox_;
};

// Covers the full cycle: nothing is installed at first, registering writes the entry and sets the
// default, and unregistering removes the entry and leaves other applications' associations alone.
TEST_F(RedirectSchemeTest, RegisterQueryUnregister) {
    auto s = scheme();
    EXPECT_EQ(s.scheme(), "tarloapp");
    EXPECT_EQ(s.desktopFileName(), "com.example.host.tarlo-redirect.desktop");
    auto before = s.handlerStatus();
    ASSERT_TRUE(before.ok()) << before.error().message();
    EXPECT_FALSE(before.value().registered);
    EXPECT_FALSE(before.value().entryInstalled);

    // Another application's associations, which must survive the host's coming and going.
    fs::create_directories(sandbox_.path("config"));
    // The exact text is compared again after unregistering (see the check on the list after
    // unregisterHandler), so the list must come back byte for byte, including the other.desktop
    // association for the same scheme.
    std::ofstream(sandbox_.path("config/mimeapps.list"))
        << "[Default Applications]\ntext/html=browser.desktop\n"
           "[Added Associations]\nx-scheme-handler/tarloapp=other.desktop;\n";

    // The expected entry shows how the arguments are used: the command is joined into Exec with %u
    // appended for the URL, the second argument becomes Name, and the bundle identifier is
    // recorded under X-Tarlo-Bundle-Identifier.
    auto done = s.registerHandler({"/usr/bin/env", "host-program"}, "Example host");
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(readAll(entryPath(s)),
              "[Desktop Entry]\nType=Application\nName=Example host\n"
              "Exec=/usr/bin/env host-program %u\nNoDisplay=true\n"
              "MimeType=x-scheme-handler/tarloapp;\n"
              "X-Tarlo-Bundle-Identifier=com.example.host\n");
    // The default is read back through xdg-mime itself rather than by parsing mimeapps.list.
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloapp"), s.desktopFileName());
    auto status = s.handlerStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status.value().registered);
    EXPECT_EQ(status.value().handler, s.desktopFileName());
    // The desktop database was refreshed with the entry's scheme.
    EXPECT_NE(readAll(sandbox_.path("data/applications/mimeinfo.cache"))
                  .find("x-scheme-handler/tarloapp=" + s.desktopFileName()),
              std::string::npos);
    // desktop-file-validate acts as an independent check that the written entry conforms to the
    // desktop entry format.
    auto validate = runProgram({"desktop-file-validate", entryPath(s)});
    EXPECT_TRUE(validate.succeeded()) << validate.output << validate.errorOutput;

    // The value is true when something was actually removed; the second call at the end of the
    // test returns false because nothing is left to remove.
    auto removed = s.unregisterHandler();
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_TRUE(removed.value());
    EXPECT_FALSE(fs::exists(entryPath(s)));
    EXPECT_EQ(readAll(sandbox_.path("config/mimeapps.list")),
              "[Default Applications]\ntext/html=browser.desktop\n"
              "[Added Associations]\nx-scheme-handler/tarloapp=other.desktop;\n");
    // This only checks that the entry is no longer the default; which handler xdg-mime reports
    // afterwards is left to xdg-mime.
    EXPECT_NE(queryDefault("x-scheme-handler/tarloapp"), s.desktopFileName());
    status = s.handlerStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status.value().registered);

    auto again = s.unregisterHandler();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value());
}

TEST_F(RedirectSchemeTest, TheDefaultItReplacedComesBack) {
    // With an upper-case scheme there are two MIME types, so the test sets a different earlier
    // default for each one and checks that each is restored on its own.
    configure("App.example", "com.example.host");  // two types: "tarloApp" and "tarloapp"
    auto s = scheme();
    // Minimal stub entries that the test makes defaults with the real xdg-mime before the host
    // registers.
    for (const char* other : {"other.desktop", "lower.desktop", "third.desktop"}) {
        fs::create_directories(sandbox_.path("data/applications"));
        std::ofstream(sandbox_.path("data/applications/") + other)
            << "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true %u\n";
    }
    ASSERT_TRUE(runProgram({"xdg-mime", "default", "other.desktop", "x-scheme-handler/tarloApp"})
                    .succeeded());
    ASSERT_TRUE(runProgram({"xdg-mime", "default", "lower.desktop", "x-scheme-handler/tarloapp"})
                    .succeeded());

    ASSERT_TRUE(s.registerHandler({"/usr/bin/env"}).ok());
    // Registering again does not take this entry for the one it replaced.
    ASSERT_TRUE(s.registerHandler({"/usr/bin/env", "again"}).ok());
    // Both types point at the host after the second registration, even though only one entry
    // exists.
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloApp"), s.desktopFileName());
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloapp"), s.desktopFileName());
    auto validate = runProgram({"desktop-file-validate", entryPath(s)});
    EXPECT_TRUE(validate.succeeded()) << validate.output << validate.errorOutput;

    ASSERT_TRUE(s.unregisterHandler().ok());
    // Each type gets back its own earlier default: other.desktop for tarloApp and lower.desktop
    // for tarloapp.
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloApp"), "other.desktop");
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloapp"), "lower.desktop");

    // A default the user chose after the registration stays.
    ASSERT_TRUE(s.registerHandler({"/usr/bin/env"}).ok());
    // The user changes the default for one type while the host is still registered.
    ASSERT_TRUE(runProgram({"xdg-mime", "default", "third.desktop", "x-scheme-handler/tarloapp"})
                    .succeeded());
    ASSERT_TRUE(s.unregisterHandler().ok());
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloApp"), "other.desktop");
    // Unregistering leaves the user's later choice, third.desktop, in place, while the type the
    // user did not touch is still restored to other.desktop.
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloapp"), "third.desktop");
}

TEST_F(RedirectSchemeTest, ASymlinkedListStaysALink) {
    // Dotfile managers link mimeapps.list into a repository of the user's.
    const std::string other = "[Default Applications]\ntext/html=browser.desktop\n";
    // A relative linkText is resolved from the config folder, which is why it starts with
    // "../dotfiles".
    struct Case {
        const char* name;
        std::string linkText;      // what config/mimeapps.list says
        std::string target;        // the file it ends at
        bool targetExists = true;  // false: a dangling link
        std::string hop;           // a link between the two, when not empty
    };
    // The four cases cover a relative link, an absolute link, a link through a second link, and a
    // link whose target does not exist yet, which registering must create through the link.
    const Case cases[] = {
        {"relative", "../dotfiles/mimeapps.list", "dotfiles/mimeapps.list", true, ""},
        {"absolute", sandbox_.path("dotfiles/mimeapps.list"), "dotfiles/mimeapps.list", true, ""},
        {"a chain of two", "../dotfiles/hop.list", "dotfiles/mimeapps.list", true,
         "dotfiles/hop.list"},
        {"dangling", "../dotfiles/mimeapps.list", "dotfiles/mimeapps.list", false, ""},
    };
    for (const auto& c : cases) {
        // Both folders are rebuilt for every case so that no files or links carry over from the
        // previous case.
        fs::remove_all(sandbox_.path("dotfiles"));
        fs::remove_all(sandbox_.path("config"));
        fs::create_directories(sandbox_.path("dotfiles"));
        fs::create_directories(sandbox_.path("config"));
        if (c.targetExists) {
            std::ofstream(sandbox_.path(c.target)) << other;
        }
        if (!c.hop.empty()) {
            // The hop is a relative link named "mimeapps.list", resolved inside dotfiles, so it
            // leads to the final target.
            fs::create_symlink("mimeapps.list", sandbox_.path(c.hop));
        }
        const auto link = sandbox_.path("config/mimeapps.list");
        fs::create_symlink(c.linkText, link);
        // A fresh scheme for each case, built from the fixture's default configuration.
        auto s = scheme();

        auto done = s.registerHandler({"/usr/bin/env"});
        ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().message();
        // The link must still be a link whose text is exactly what the case wrote; the association
        // has to land in the target file instead.
        ASSERT_TRUE(fs::is_symlink(link)) << c.name;
        EXPECT_EQ(fs::read_symlink(link).string(), c.linkText) << c.name;
        EXPECT_NE(readAll(sandbox_.path(c.target)).find(s.desktopFileName()), std::string::npos)
            << c.name;
        EXPECT_EQ(queryDefault("x-scheme-handler/tarloapp"), s.desktopFileName()) << c.name;

        auto removed = s.unregisterHandler();
        ASSERT_TRUE(removed.ok()) << c.name << ": " << removed.error().message();
        ASSERT_TRUE(fs::is_symlink(link)) << c.name;
        EXPECT_EQ(fs::read_symlink(link).string(), c.linkText) << c.name;
        if (c.targetExists) {
            // An existing target must return to its exact earlier text; a dangling one is only
            // checked for no trace of the entry, since readAll gives an empty string if it is
            // absent.
            EXPECT_EQ(readAll(sandbox_.path(c.target)), other) << c.name;
        }
        EXPECT_EQ(readAll(sandbox_.path(c.target)).find(s.desktopFileName()), std::string::npos)
            << c.name;
        // Nothing is left beside the link or its target.
        for (const char* folder : {"config", "dotfiles"}) {
            for (const auto& file : fs::directory_iterator(sandbox_.path(folder))) {
                auto name = file.path().filename().string();
                EXPECT_TRUE(name == "mimeapps.list" || name == "hop.list")
                    << c.name << ": " << name;
            }
        }
    }
}

// The list becomes a link only after registration, so unregistering has to follow the link as it
// stands now, not as it was when the host registered.
TEST_F(RedirectSchemeTest, UnregisteringWritesThroughALinkMadeSince) {
    auto s = scheme();
    ASSERT_TRUE(s.registerHandler({"/usr/bin/env"}).ok());
    // The user hands the list to a dotfile manager after the registration.
    fs::create_directories(sandbox_.path("dotfiles"));
    fs::rename(sandbox_.path("config/mimeapps.list"), sandbox_.path("dotfiles/mimeapps.list"));
    fs::create_symlink("../dotfiles/mimeapps.list", sandbox_.path("config/mimeapps.list"));
    auto removed = s.unregisterHandler();
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_TRUE(removed.value());
    ASSERT_TRUE(fs::is_symlink(sandbox_.path("config/mimeapps.list")));
    EXPECT_EQ(readAll(sandbox_.path("dotfiles/mimeapps.list")).find(s.desktopFileName()),
              std::string::npos);
}

TEST_F(RedirectSchemeTest, ASymlinkedListStaysALinkWhenXdgMimeFails) {
    fs::create_directories(sandbox_.path("dotfiles"));
    fs::create_directories(sandbox_.path("config"));
    std::ofstream(sandbox_.path("dotfiles/mimeapps.list")) << "[Default Applications]\n";
    fs::create_symlink("../dotfiles/mimeapps.list", sandbox_.path("config/mimeapps.list"));
    // The real xdg-mime replaces the link, then the second type's run fails.
    configure("App.example", "com.example.host");
    // In "xdg-mime default <entry> <type>" the type is $3; the case pattern is case-sensitive, so
    // only the lower-case type fails with status 3, and every other call runs the real xdg-mime.
    writeScript(sandbox_.path("failing-bin/xdg-mime"),
                "case \"$3\" in *tarloapp) exit 3;; esac\nexec /usr/bin/xdg-mime \"$@\"\n");
    auto path = std::string(getenv("PATH"));
    // Putting the wrapper folder first makes it shadow the real xdg-mime for the library's calls.
    sandbox_.setVariable("PATH", sandbox_.path("failing-bin") + ":" + path);
    auto s = scheme();
    auto failed = s.registerHandler({"/usr/bin/env"});
    // After this failure the link must be restored, its target must be unchanged, and the partly
    // written entry must be gone.
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), DesktopErrorCode::toolFailed);
    ASSERT_TRUE(fs::is_symlink(sandbox_.path("config/mimeapps.list")));
    EXPECT_EQ(readAll(sandbox_.path("dotfiles/mimeapps.list")), "[Default Applications]\n");
    EXPECT_FALSE(fs::exists(entryPath(s)));
}

TEST_F(RedirectSchemeTest, ASchemeWithUpperCaseIsRegisteredInBothCases) {
    configure("App.example", "com.example.host");
    auto s = scheme();
    // The scheme keeps the case from the client id, and mimeTypes lists the type as written
    // followed by its lower-case form.
    EXPECT_EQ(s.scheme(), "tarloApp");
    EXPECT_EQ(s.mimeTypes(),
              (std::vector<std::string>{"x-scheme-handler/tarloApp", "x-scheme-handler/tarloapp"}));
    ASSERT_TRUE(s.registerHandler({"/usr/bin/env"}).ok());
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloApp"), s.desktopFileName());
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloapp"), s.desktopFileName());
    ASSERT_TRUE(s.unregisterHandler().ok());
    // With no list before registration, the list left behind holds only an empty Default
    // Applications group, preceded by a blank line.
    EXPECT_EQ(readAll(sandbox_.path("config/mimeapps.list")), "\n[Default Applications]\n");
}

TEST_F(RedirectSchemeTest, ExecSurvivesAConformingLauncher) {
    // GLib's launcher reads Exec by the desktop entry quoting rules: every argument arrives as
    // given.
    std::string folder = sandbox_.path("my \"apps\"/it's $here");
    std::string recorder = folder + "/record args";
    // The recorder writes each argument it receives ($0 excluded) on its own line into the file
    // named by RECORD_TO.
    writeScript(recorder, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD_TO\"\n");
    sandbox_.setVariable("RECORD_TO", sandbox_.path("args.txt"));
    // The arguments contain a backslash, a percent sign, backticks, a tab and an empty string,
    // each of which needs escaping or quoting in Exec.
    const std::vector<std::string> command = {recorder, "back\\slash", "50% `off`", "tab\there",
                                              ""};
    auto s = scheme();
    ASSERT_TRUE(s.registerHandler(command).ok());
    auto validate = runProgram({"desktop-file-validate", entryPath(s)});
    EXPECT_TRUE(validate.succeeded()) << validate.output << validate.errorOutput;

    // gio substitutes the URL for %u, so it should arrive as the last argument.
    auto launched = runProgram({"gio", "launch", entryPath(s), "tarloapp://com.example.host?a=1"});
    ASSERT_TRUE(launched.succeeded()) << launched.errorOutput;
    // Waits up to 500 × 10 ms, about five seconds, for the recorder to write its file.
    for (int i = 0; i < 500 && readAll(sandbox_.path("args.txt")).empty(); ++i) {
        usleep(10000);  // gio starts the program and returns
    }
    // The empty argument appears as a blank line, followed by the URL.
    EXPECT_EQ(readAll(sandbox_.path("args.txt")),
              "back\\slash\n50% `off`\ntab\there\n\ntarloapp://com.example.host?a=1\n");
}

TEST_F(RedirectSchemeTest, ConfigurationThatCannotBeRegistered) {
    struct Case {
        const char* name;
        std::string clientId;
        std::optional<std::string> bundle;
        DesktopErrorCode code;
    };
    // Missing or empty bundle identifiers give notConfigured; characters not allowed in a scheme
    // give badScheme; a bad entry file name gives badIdentifier.
    const Case cases[] = {
        {"no bundle identifier", "app.example", std::nullopt, DesktopErrorCode::notConfigured},
        {"empty bundle identifier", "app.example", "", DesktopErrorCode::notConfigured},
        {"a space in the client id", "my app.example", "com.example.host",
         DesktopErrorCode::badScheme},
        {"an underscore in the client id", "my_app.example", "com.example.host",
         DesktopErrorCode::badScheme},
        {"a slash in the bundle identifier", "app.example", "com/example",
         DesktopErrorCode::badIdentifier},
        {"a bundle identifier starting with a dot", "app.example", ".hidden",
         DesktopErrorCode::badIdentifier},
        {"a bundle identifier of 129 characters", "app.example", std::string(129, 'a'),
         DesktopErrorCode::badIdentifier},
    };
    for (const auto& c : cases) {
        configure(c.clientId, c.bundle);
        auto made = RedirectScheme::configured();
        ASSERT_FALSE(made.ok()) << c.name;
        EXPECT_EQ(made.error().code(), c.code) << c.name << ": " << made.error().message();
    }
    // Configuration failures must be reported before anything is written to disk.
    EXPECT_FALSE(fs::exists(sandbox_.path("data/applications")));
}

TEST_F(RedirectSchemeTest, FailuresLeaveNothingHalfWritten) {
    auto s = scheme();
    // Commands that cannot be written, or that a desktop cannot start: the message names what.
    struct BadCommand {
        std::vector<std::string> command;
        std::string named;
    };
    const BadCommand badCommands[] = {
        {{"/usr/bin/env", "a\x01"}, "control character"},
        // GLib looks "/opt/50%%/host" up as written and refuses the entry.
        {{"/opt/50%/host", "open-url"}, "/opt/50%/host"},
        {{"host%u"}, "host%u"},
    };
    // Each command is rejected with badCommand, and the message names the offending part, before
    // any entry file exists.
    for (const auto& c : badCommands) {
        auto bad = s.registerHandler(c.command);
        ASSERT_FALSE(bad.ok()) << c.named;
        EXPECT_EQ(bad.error().code(), DesktopErrorCode::badCommand) << c.named;
        EXPECT_NE(bad.error().message().find(c.named), std::string::npos) << bad.error().message();
        EXPECT_FALSE(fs::exists(entryPath(s))) << c.named;
    }

    // xdg-mime is not installed: nothing is written.
    {
        // PATH is saved so it can be restored once xdg-mime is visible again.
        auto path = std::string(getenv("PATH"));
        hidePrograms({"xdg-mime"});
        auto missing = s.registerHandler({"/usr/bin/env"});
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().code(), DesktopErrorCode::toolMissing);
        EXPECT_NE(missing.error().message().find("xdg-utils"), std::string::npos);
        EXPECT_FALSE(fs::exists(entryPath(s)));
        // handlerStatus needs xdg-mime as well, so without it the status query fails with the same
        // code.
        auto status = s.handlerStatus();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code(), DesktopErrorCode::toolMissing);
        sandbox_.setVariable("PATH", path);
    }

    // An applications folder that cannot be made.
    {
        // A plain file where a folder is needed makes creating data/applications beneath it fail.
        std::ofstream(sandbox_.path("not-a-folder")) << "x";
        sandbox_.setVariable("XDG_DATA_HOME", sandbox_.path("not-a-folder/data"));
        auto unwritable = s.registerHandler({"/usr/bin/env"});
        ASSERT_FALSE(unwritable.ok());
        EXPECT_EQ(unwritable.error().code(), DesktopErrorCode::fileSystem);
        EXPECT_NE(unwritable.error().message().find("not-a-folder"), std::string::npos);
        // mimeapps.list was never created, which shows this failure happens before any association
        // is touched.
        EXPECT_FALSE(fs::exists(sandbox_.path("config/mimeapps.list")));
        sandbox_.setVariable("XDG_DATA_HOME", sandbox_.path("data"));
    }

    // xdg-mime fails after the entry was written: the earlier registration comes back whole.
    ASSERT_TRUE(s.registerHandler({"/usr/bin/env", "first"}).ok());
    auto entryBefore = readAll(entryPath(s));
    auto listBefore = readAll(sandbox_.path("config/mimeapps.list"));
    writeScript(sandbox_.path("failing-bin/xdg-mime"), "echo 'no luck' >&2\nexit 3\n");
    auto path = std::string(getenv("PATH"));
    sandbox_.setVariable("PATH", sandbox_.path("failing-bin") + ":" + path);
    auto failed = s.registerHandler({"/usr/bin/env", "second"});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), DesktopErrorCode::toolFailed);
    EXPECT_NE(failed.error().message().find("no luck"), std::string::npos);
    // The entry and the association list must both be exactly as they were after the first
    // registration.
    EXPECT_EQ(readAll(entryPath(s)), entryBefore);
    EXPECT_EQ(readAll(sandbox_.path("config/mimeapps.list")), listBefore);
    sandbox_.setVariable("PATH", path);
    // With the real xdg-mime back on PATH, the earlier registration is still the default.
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloapp"), s.desktopFileName());

    // No file is left beside the entry either.
    std::vector<std::string> files;
    // Only the entry and mimeinfo.cache may remain; any temporary or backup file would make the
    // sorted list differ.
    for (const auto& entry : fs::directory_iterator(sandbox_.path("data/applications"))) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{s.desktopFileName(), "mimeinfo.cache"}));
}

TEST_F(RedirectSchemeTest, WithoutTheDesktopDatabaseTool) {
    // Without update-desktop-database, registration must still succeed; only the mimeinfo.cache is
    // missing, and both xdg-mime and handlerStatus still see the entry.
    hidePrograms({"update-desktop-database"});
    auto s = scheme();
    auto done = s.registerHandler({"/usr/bin/env"});
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_FALSE(fs::exists(sandbox_.path("data/applications/mimeinfo.cache")));
    EXPECT_EQ(queryDefault("x-scheme-handler/tarloapp"), s.desktopFileName());
    auto status = s.handlerStatus();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status.value().registered);
}

}  // namespace
}  // namespace tarlo::desktop
