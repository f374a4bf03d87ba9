// A desktop host's start-up in one call, with real sockets and the real xdg-utils in a desktop of
// the test's own: the redirect handed to the instance that listens, the instance listening, the
// scheme registered to this program, and arguments that are not the redirect.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "desktop/channel_location.h"
#include "platform/linux/run_program.h"
#include "support/desktop_sandbox.h"
#include "support/manual_main_queue.h"
#include "tarlo/desktop/desktop_configuration.h"
#include "tarlo/desktop/desktop_startup.h"
#include "tarlo/desktop/redirect_scheme.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/tarlo.h"

namespace tarlo::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRedirect = "tarloapp://com.example.host";

/// The addresses a listener's handler got.
class Received {
public:
    RedirectListener::Handler handler() {
        return [this](const platform::URL& url) {
            std::lock_guard lock(mutex_);
            urls_.push_back(url.absoluteString());
            return true;
        };
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

class DesktopStartupTest : public testing::Test {
protected:
    void SetUp() override {
        auto done = configure({.applicationId = "com.example.host",
                               .clientId = "app.example",
                               .serviceURL = "http://127.0.0.1:1"});
        ASSERT_TRUE(done) << done.error().message();
    }
    void TearDown() override { platform::Bundle::setMain(nullptr); }

    /// Starts up with these arguments on another thread while this one runs the main queue, as
    /// a host's loop would (the instance that listens answers from there).
    Startup startUp(std::vector<std::string> arguments, StartupOptions options = {}) {
        auto pending = std::async(std::launch::async, [&arguments, &options] {
            std::vector<const char*> argv;
            for (const auto& argument : arguments) {
                argv.push_back(argument.c_str());
            }
            return startDesktopHost(static_cast<int>(argv.size()), argv.data(), std::move(options));
        });
        while (pending.wait_for(1ms) != std::future_status::ready) {
            queue_.drain();
        }
        return pending.get();
    }

    static std::string queryDefault() {
        auto run = platform::linux_adapter::runProgram(
            {"xdg-mime", "query", "default", "x-scheme-handler/tarloapp"});
        return run.output.substr(0, run.output.find('\n'));
    }

    std::string entry() const {
        std::ifstream in(
            sandbox_.path("data/applications/com.example.host.tarlo-redirect.desktop"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test::DesktopSandbox sandbox_;
    test::ManualMainQueue queue_;
};

// Arguments that are not the redirect, however much they hold of it: this process is the
// instance, and listens; a redirect forwarded later reaches the shared manager's open-URL entry
// point, which takes it as its own.
TEST_F(DesktopStartupTest, ForeignArgumentsMakeThisTheInstanceThatListens) {
    const std::vector<std::vector<std::string>> foreign = {
        {"host"},
        {"host", "--verbose", "document.txt"},
        {"host", std::string("https://evil.example/?next=") + kRedirect},
        {"host", "tarloapp://com.example.host.evil/"},
        {"host", "", "\xff\xfe"},
    };
    for (const auto& arguments : foreign) {
        SCOPED_TRACE(arguments.back());
        auto startup = startUp(arguments);
        EXPECT_EQ(startup.action, StartupAction::run);
        EXPECT_FALSE(startup.redirect);
        EXPECT_FALSE(startup.forwarded);
        EXPECT_FALSE(startup.registered);
        EXPECT_FALSE(startup.error) << startup.error->message();
        ASSERT_TRUE(startup.listener);

        auto later = startUp({"host", std::string(kRedirect) + "/?request_id=R"});
        EXPECT_EQ(later.action, StartupAction::exit);
        EXPECT_EQ(later.forwarded, ForwardOutcome::delivered);
        EXPECT_FALSE(later.listener);
        EXPECT_FALSE(later.error);
    }
}

// The desktop starts a second process with the redirect (after other arguments of the entry's
// command): it hands it to the instance that listens and is told to exit; the address arrives
// once, as given.
TEST_F(DesktopStartupTest, TheRedirectIsForwardedToTheInstanceThatListens) {
    Received received;
    auto instance = startUp({"host"}, {.handler = received.handler()});
    ASSERT_TRUE(instance.listener);

    const std::string redirect = "TARLOAPP://com.example.host/back?request_id=R-1";
    auto second = startUp({"host", "open-url", redirect});
    EXPECT_EQ(second.action, StartupAction::exit);
    EXPECT_EQ(second.redirect, redirect);
    EXPECT_EQ(second.forwarded, ForwardOutcome::delivered);
    EXPECT_FALSE(second.listener);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(received.urls(),
              std::vector<std::string>{"tarloapp://com.example.host/back?request_id=R-1"});
}

// An instance whose handler does not take the address (configured otherwise): the forwarding
// process still ends, told so.
TEST_F(DesktopStartupTest, AnInstanceThatIgnoresTheRedirectStillEndsTheForwarder) {
    auto instance = startUp({"host"}, {.handler = [](const platform::URL&) { return false; }});
    ASSERT_TRUE(instance.listener);
    auto second = startUp({"host", kRedirect});
    EXPECT_EQ(second.action, StartupAction::exit);
    EXPECT_EQ(second.forwarded, ForwardOutcome::ignored);
    EXPECT_FALSE(second.error);
}

// With nobody listening, the process that got the redirect carries on as the instance, and
// gives the redirect back to the host.
TEST_F(DesktopStartupTest, ARedirectNobodyWaitsForIsGivenBackToTheNewInstance) {
    const std::string redirect = std::string(kRedirect) + "?request_id=R-2";
    auto startup = startUp({"host", redirect});
    EXPECT_EQ(startup.action, StartupAction::run);
    EXPECT_EQ(startup.redirect, redirect);
    EXPECT_EQ(startup.forwarded, ForwardOutcome::noInstanceWaiting);
    EXPECT_FALSE(startup.error);
    ASSERT_TRUE(startup.listener);
    // It listens now: the next redirect comes to it.
    EXPECT_EQ(startUp({"host", redirect}).forwarded, ForwardOutcome::delivered);
}

// A second instance without a redirect goes on, told that another one listens.
TEST_F(DesktopStartupTest, ASecondInstanceRunsWithoutListening) {
    auto first = startUp({"host"});
    ASSERT_TRUE(first.listener);
    auto second = startUp({"host"});
    EXPECT_EQ(second.action, StartupAction::run);
    EXPECT_FALSE(second.listener);
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->code(), DesktopErrorCode::alreadyListening);
}

// An instance that holds the channel but never answers: the forwarding process is told to exit,
// with the reason.
TEST_F(DesktopStartupTest, AForwardThatCannotBeHandedOverSaysWhy) {
    auto location = detail::channelLocation("com.example.host");
    fs::create_directories(location.folder);
    fs::permissions(location.folder, fs::perms::owner_all);
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", location.socketPath.c_str());
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);

    auto startup = startUp({"host", kRedirect}, {.forwardTimeout = 100ms});
    ::close(silent);
    EXPECT_EQ(startup.action, StartupAction::exit);
    EXPECT_FALSE(startup.forwarded);
    EXPECT_FALSE(startup.listener);
    ASSERT_TRUE(startup.error);
    EXPECT_EQ(startup.error->code(), DesktopErrorCode::noAnswer);
}

// Asked to, the start-up registers the scheme to this program, only when it is not already: no
// entry, another handler, or an entry that starts another command.
TEST_F(DesktopStartupTest, RegistersTheSchemeWhenItIsNotRegisteredToThisProgram) {
    StartupOptions options{.registerScheme = true, .command = {"/opt/host/bin/host", "open-url"}};
    auto first = startUp({"host"}, options);
    EXPECT_EQ(first.action, StartupAction::run);
    EXPECT_TRUE(first.registered);
    EXPECT_FALSE(first.error) << first.error->message();
    EXPECT_EQ(queryDefault(), "com.example.host.tarlo-redirect.desktop");
    EXPECT_NE(entry().find("Exec=/opt/host/bin/host open-url %u"), std::string::npos) << entry();
    first.listener.reset();

    auto again = startUp({"host"}, options);
    EXPECT_FALSE(again.registered);
    EXPECT_FALSE(again.error);
    again.listener.reset();

    // Another application took the scheme: it comes back to this one.
    std::ofstream(sandbox_.path("data/applications/other.desktop"))
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n"
           "MimeType=x-scheme-handler/tarloapp;\n";
    ASSERT_TRUE(platform::linux_adapter::runProgram(
                    {"xdg-mime", "default", "other.desktop", "x-scheme-handler/tarloapp"})
                    .succeeded());
    ASSERT_EQ(queryDefault(), "other.desktop");
    auto retaken = startUp({"host"}, options);
    EXPECT_TRUE(retaken.registered);
    EXPECT_EQ(queryDefault(), "com.example.host.tarlo-redirect.desktop");
    retaken.listener.reset();

    // The program moved: the entry follows it.
    options.command = {"/usr/local/bin/host", "open-url"};
    auto moved = startUp({"host"}, options);
    EXPECT_TRUE(moved.registered);
    EXPECT_NE(entry().find("Exec=/usr/local/bin/host open-url %u"), std::string::npos) << entry();
    moved.listener.reset();

    // Not asked: nothing is looked at or written.
    fs::remove(sandbox_.path("data/applications/com.example.host.tarlo-redirect.desktop"));
    auto unasked = startUp({"host"});
    EXPECT_FALSE(unasked.registered);
    EXPECT_FALSE(
        fs::exists(sandbox_.path("data/applications/com.example.host.tarlo-redirect.desktop")));
}

// A registration that fails does not keep the host from listening.
TEST_F(DesktopStartupTest, AFailedRegistrationStillListens) {
    sandbox_.setVariable("PATH", sandbox_.path("no-programs"));
    auto startup = startUp({"host"}, {.registerScheme = true, .command = {"/opt/host"}});
    EXPECT_EQ(startup.action, StartupAction::run);
    EXPECT_FALSE(startup.registered);
    ASSERT_TRUE(startup.error);
    EXPECT_EQ(startup.error->code(), DesktopErrorCode::toolMissing);
    EXPECT_TRUE(startup.listener);
}

// The first argument, argv[0], is the program, never the redirect; no arguments at all work too.
TEST_F(DesktopStartupTest, TheProgramNameIsNotAnArgument) {
    auto startup = startUp({kRedirect});
    EXPECT_FALSE(startup.redirect);
    EXPECT_TRUE(startup.listener);
    startup.listener.reset();
    auto none = startDesktopHost(0, nullptr);
    EXPECT_EQ(none.action, StartupAction::run);
    EXPECT_TRUE(none.listener);
}

// The C face: the same start-up, its result in a structure; options as far as the host's
// structure reaches.
TEST_F(DesktopStartupTest, TheCFace) {
    auto start = [this](std::vector<std::string> arguments, const TarloDesktopStartOptions* options,
                        TarloDesktopStartup* startup) {
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        auto pending = std::async(std::launch::async, [&] {
            return tarlo_desktop_start(static_cast<int>(argv.size()), argv.data(), options,
                                       startup);
        });
        while (pending.wait_for(1ms) != std::future_status::ready) {
            queue_.drain();
        }
        return pending.get();
    };
    TarloDesktopStartup instance;
    ASSERT_EQ(start({"host", "--flag"}, nullptr, &instance), TARLO_DESKTOP_RUN);
    EXPECT_EQ(instance.action, TARLO_DESKTOP_RUN);
    EXPECT_EQ(instance.redirect, nullptr);
    EXPECT_EQ(instance.forwarded, -1);
    EXPECT_NE(instance.listener, nullptr);
    EXPECT_FALSE(instance.registered);
    EXPECT_EQ(instance.error.code, 0);
    EXPECT_EQ(instance.error.message, nullptr);

    TarloDesktopStartup second;
    const std::string redirect = std::string(kRedirect) + "/?request_id=C";
    ASSERT_EQ(start({"host", redirect}, nullptr, &second), TARLO_DESKTOP_EXIT);
    ASSERT_NE(second.redirect, nullptr);
    EXPECT_EQ(std::string(second.redirect), redirect);
    EXPECT_EQ(second.forwarded, TARLO_FORWARD_DELIVERED);
    EXPECT_EQ(second.listener, nullptr);
    tarlo_free(second.redirect);

    // Another instance listens already: it runs, told why it does not listen.
    TarloDesktopStartup third;
    ASSERT_EQ(start({"host"}, nullptr, &third), TARLO_DESKTOP_RUN);
    EXPECT_EQ(third.listener, nullptr);
    EXPECT_EQ(third.error.code, static_cast<int>(DesktopErrorCode::alreadyListening));
    ASSERT_NE(third.error.message, nullptr);
    tarlo_free(third.error.message);
    RedirectListener_release(instance.listener);

    // A host that knew the options only up to registerScheme: the command after it is not read,
    // so the running program is registered.
    const char* command[] = {"/opt/host/bin/host", nullptr};
    TarloDesktopStartOptions older{};
    older.size = offsetof(TarloDesktopStartOptions, command);
    older.registerScheme = true;
    older.command = command;
    older.commandCount = 2;
    TarloDesktopStartup registered;
    ASSERT_EQ(start({"host"}, &older, &registered), TARLO_DESKTOP_RUN);
    EXPECT_TRUE(registered.registered);
    EXPECT_EQ(registered.error.code, 0)
        << (registered.error.message ? registered.error.message : "");
    EXPECT_EQ(entry().find("/opt/host"), std::string::npos);
    RedirectListener_release(registered.listener);

    // The whole structure: a NULL text in the command is reported, and nothing is registered.
    TarloDesktopStartOptions whole{};
    whole.size = sizeof whole;
    whole.registerScheme = true;
    whole.command = command;
    whole.commandCount = 2;
    TarloDesktopStartup refused;
    ASSERT_EQ(start({"host"}, &whole, &refused), TARLO_DESKTOP_RUN);
    EXPECT_FALSE(refused.registered);
    EXPECT_EQ(refused.error.code, static_cast<int>(DesktopErrorCode::badCommand));
    EXPECT_NE(refused.listener, nullptr);
    tarlo_free(refused.error.message);
    RedirectListener_release(refused.listener);

    EXPECT_EQ(tarlo_desktop_start(0, nullptr, nullptr, nullptr), -1);
    TarloDesktopStartup untouched{};
    EXPECT_EQ(tarlo_desktop_start(1, nullptr, nullptr, &untouched), -1);
}

}  // namespace
}  // namespace tarlo::desktop
