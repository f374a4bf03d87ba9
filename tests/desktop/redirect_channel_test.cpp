// The redirect channel with real sockets in a private folder: what the forwarding process is
// told, which process hears it, and what a slow, flooding or foreign peer can do to it.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/channel_location.h"
#include "support/desktop_sandbox.h"
#include "support/manual_main_queue.h"
#include "tarlo/desktop/redirect_channel.h"
#include "tarlo/platform/bundle.h"

namespace tarlo::desktop {
namespace {

using namespace std::chrono_literals;

/// The addresses a handler got, and the threads it ran on.
class Received {
public:
    RedirectListener::Handler handler(bool accept = true) {
        return [this, accept](const platform::URL& url) {
            std::lock_guard lock(mutex_);
            urls_.push_back(url.absoluteString());
            threads_.push_back(std::this_thread::get_id());
            return accept && url.scheme() == "tarloapp";
        };
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    std::vector<std::thread::id> threads_;
};

/// A raw client of the channel, for peers that do not follow the protocol.
class RawPeer {
public:
    explicit RawPeer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawPeer() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    /// Everything the listener writes until it closes the connection (at most `limit` to wait).
    std::optional<std::string> readToEnd(std::chrono::milliseconds limit = 5s) {
        timeval timeout{static_cast<time_t>(limit.count() / 1000),
                        static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string text;
        char buffer[256];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n == 0) {
                return text;
            }
            if (n < 0 && errno == ECONNRESET) {
                return text;  // closed with bytes of ours still unread
            }
            if (n < 0) {
                return std::nullopt;  // not closed in time
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class RedirectChannelTest : public testing::Test {
protected:
    void SetUp() override { useBundle("com.example.host"); }
    void TearDown() override { platform::Bundle::setMain(nullptr); }

    static void useBundle(const std::optional<std::string>& bundle) {
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary(bundle, {}));
    }

    std::unique_ptr<RedirectListener> listen(RedirectListener::Handler handler) {
        auto started = RedirectListener::start(std::move(handler));
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
        return started.ok() ? std::move(started.value()) : nullptr;
    }

    /// Forwards on another thread while this one runs the main queue, as a host's loop would.
    DesktopResult<ForwardOutcome> forward(const std::string& address) {
        auto pending =
            std::async(std::launch::async, [address] { return forwardRedirect(address); });
        while (pending.wait_for(1ms) != std::future_status::ready) {
            queue_.drain();
        }
        return pending.get();
    }

    test::DesktopSandbox sandbox_;
    test::ManualMainQueue queue_;
};

TEST_F(RedirectChannelTest, HandsEachAddressToTheHandlerOnTheMainQueue) {
    Received received;
    auto listener = listen(received.handler());
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->socketPath().rfind(sandbox_.path("runtime/tarlo/"), 0), 0u);

    auto delivered = forward("tarloapp://com.example.host?request_id=1");
    ASSERT_TRUE(delivered.ok()) << delivered.error().message();
    EXPECT_EQ(delivered.value(), ForwardOutcome::delivered);
    auto ignored = forward("otherapp://callback");
    ASSERT_TRUE(ignored.ok());
    EXPECT_EQ(ignored.value(), ForwardOutcome::ignored);
    // Not an address at all: told "ignored" without bothering the handler.
    auto notAnAddress = forward("not an address");
    ASSERT_TRUE(notAnAddress.ok());
    EXPECT_EQ(notAnAddress.value(), ForwardOutcome::ignored);

    EXPECT_EQ(received.urls(),
              (std::vector<std::string>{"tarloapp://com.example.host/?request_id=1",
                                        "otherapp://callback/"}));
    for (auto thread : received.threads()) {
        EXPECT_EQ(thread, std::this_thread::get_id());  // the thread that drains the main queue
    }
    struct stat info {};
    ASSERT_EQ(::stat(listener->socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string path = listener->socketPath();
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    auto nobody = forwardRedirect("tarloapp://com.example.host");
    ASSERT_TRUE(nobody.ok());
    EXPECT_EQ(nobody.value(), ForwardOutcome::noInstanceWaiting);
}

TEST_F(RedirectChannelTest, NoListenerAndBadInput) {
    auto nobody = forwardRedirect("tarloapp://com.example.host");
    ASSERT_TRUE(nobody.ok());
    EXPECT_EQ(nobody.value(), ForwardOutcome::noInstanceWaiting);

    struct Case {
        std::string address;
        DesktopErrorCode code;
    };
    const Case cases[] = {
        {"", DesktopErrorCode::badAddress},
        {"tarloapp://x\nsecond line", DesktopErrorCode::badAddress},
        {"tarloapp://x\r", DesktopErrorCode::badAddress},
        {std::string("tarloapp://x\0y", 15), DesktopErrorCode::badAddress},
        {"tarloapp://x?" + std::string(16 * 1024, 'a'), DesktopErrorCode::badAddress},
    };
    for (const auto& c : cases) {
        auto outcome = forwardRedirect(c.address);
        ASSERT_FALSE(outcome.ok()) << c.address.size();
        EXPECT_EQ(outcome.error().code(), c.code);
    }

    useBundle(std::nullopt);
    auto unconfigured = forwardRedirect("tarloapp://com.example.host");
    ASSERT_FALSE(unconfigured.ok());
    EXPECT_EQ(unconfigured.error().code(), DesktopErrorCode::notConfigured);
    auto notStarted = RedirectListener::start();
    ASSERT_FALSE(notStarted.ok());
    EXPECT_EQ(notStarted.error().code(), DesktopErrorCode::notConfigured);
}

TEST_F(RedirectChannelTest, OneListenerPerBundleIdentifier) {
    Received first, second;
    auto listener = listen(first.handler());
    ASSERT_TRUE(listener);
    auto again = RedirectListener::start(second.handler());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), DesktopErrorCode::alreadyListening);

    // Another host has a channel of its own; one whose identifier needs hashing too.
    for (std::string bundle : {"com.example.other", "com.example/odd id"}) {
        useBundle(bundle);
        Received other;
        auto otherListener = listen(other.handler());
        ASSERT_TRUE(otherListener) << bundle;
        EXPECT_NE(otherListener->socketPath(), listener->socketPath());
        auto outcome = forward("tarloapp://other");
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(other.urls().size(), 1u) << bundle;
    }
    EXPECT_TRUE(first.urls().empty());

    // The redirect URI's host may come back in another case: the same channel.
    useBundle("COM.Example.HOST");
    auto outcome = forward("tarloapp://COM.Example.HOST");
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), ForwardOutcome::delivered);
    EXPECT_EQ(first.urls().size(), 1u);

    // Once the first listener is gone, another may listen.
    useBundle("com.example.host");
    listener.reset();
    EXPECT_TRUE(listen(second.handler()));
}

TEST_F(RedirectChannelTest, TakesOverASocketLeftBehind) {
    // What a process that crashed leaves: a socket file nobody accepts on, and the lock file.
    auto location = detail::channelLocation("com.example.host");
    std::filesystem::create_directories(location.folder);
    std::filesystem::permissions(location.folder, std::filesystem::perms::owner_all);
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", location.socketPath.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    std::ofstream(location.lockPath).put('x');
    auto nobody = forwardRedirect("tarloapp://com.example.host");
    ASSERT_TRUE(nobody.ok());
    EXPECT_EQ(nobody.value(), ForwardOutcome::noInstanceWaiting);

    Received received;
    auto listener = listen(received.handler());
    ASSERT_TRUE(listener);
    auto outcome = forward("tarloapp://com.example.host");
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), ForwardOutcome::delivered);
}

TEST_F(RedirectChannelTest, TakesOverAfterAListeningProcessIsKilled) {
    auto location = detail::channelLocation("com.example.host");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto started = RedirectListener::start([](const platform::URL&) { return true; });
        char byte = started.ok() ? '1' : '0';
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        ::pause();  // killed below
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, '1');
    auto busy = RedirectListener::start();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().code(), DesktopErrorCode::alreadyListening);

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(std::filesystem::exists(location.socketPath));  // left behind

    Received received;
    auto listener = listen(received.handler());
    ASSERT_TRUE(listener);
    auto outcome = forward("tarloapp://com.example.host");
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), ForwardOutcome::delivered);
}

TEST_F(RedirectChannelTest, FolderThatOthersCanReachIsRefused) {
    std::filesystem::create_directories(sandbox_.path("runtime/tarlo"));
    std::filesystem::permissions(sandbox_.path("runtime/tarlo"),
                                 std::filesystem::perms::owner_all |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec);
    auto listening = RedirectListener::start();
    ASSERT_FALSE(listening.ok());
    EXPECT_EQ(listening.error().code(), DesktopErrorCode::unsafeFolder);
    EXPECT_NE(listening.error().message().find("runtime/tarlo"), std::string::npos);
    auto forwarded = forwardRedirect("tarloapp://com.example.host");
    ASSERT_FALSE(forwarded.ok());
    EXPECT_EQ(forwarded.error().code(), DesktopErrorCode::unsafeFolder);

    // A symbolic link in its place is refused as well.
    std::filesystem::remove(sandbox_.path("runtime/tarlo"));
    std::filesystem::create_directories(sandbox_.path("elsewhere"));
    std::filesystem::permissions(sandbox_.path("elsewhere"), std::filesystem::perms::owner_all);
    std::filesystem::create_directory_symlink(sandbox_.path("elsewhere"),
                                              sandbox_.path("runtime/tarlo"));
    listening = RedirectListener::start();
    ASSERT_FALSE(listening.ok());
    EXPECT_EQ(listening.error().code(), DesktopErrorCode::unsafeFolder);
}

TEST_F(RedirectChannelTest, WithoutAPrivateRuntimeFolderTheTemporaryFolderIsUsed) {
    const std::optional<std::string> runtimes[] = {std::nullopt, std::string("relative/path")};
    for (const auto& runtime : runtimes) {
        sandbox_.setVariable("XDG_RUNTIME_DIR", runtime);
        Received received;
        auto listener = listen(received.handler());
        ASSERT_TRUE(listener);
        auto folder = sandbox_.path("tmp/tarlo-" + std::to_string(::getuid()));
        EXPECT_EQ(listener->socketPath().rfind(folder + "/", 0), 0u) << listener->socketPath();
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        auto outcome = forward("tarloapp://com.example.host");
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.value(), ForwardOutcome::delivered);
    }
    // A runtime folder that others can reach is not used either.
    std::filesystem::permissions(sandbox_.path("runtime"), std::filesystem::perms::all);
    sandbox_.setVariable("XDG_RUNTIME_DIR", sandbox_.path("runtime"));
    auto listener = listen(Received().handler());
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->socketPath().rfind(sandbox_.path("tmp/"), 0), 0u);
}

TEST_F(RedirectChannelTest, ATemporaryFolderNameTakenFirstIsPassedBy) {
    // Anyone can make a folder in /tmp: another user may have taken the channel's name there.
    sandbox_.setVariable("XDG_RUNTIME_DIR", std::nullopt);
    const auto taken = sandbox_.path("tmp/tarlo-" + std::to_string(::getuid()));
    const auto fallback = sandbox_.path("state/tarlo/redirect");
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void()> take;
    };
    const Case cases[] = {
        {"another user's folder",
         [&] {
             // The tests run as root here; as another user the folder would simply be theirs.
             fs::create_directory(taken);
             fs::permissions(taken, fs::perms::owner_all);
             if (::getuid() == 0) {
                 ASSERT_EQ(::chown(taken.c_str(), 12345, 12345), 0);
             } else {
                 fs::permissions(taken, fs::perms::all);
             }
         }},
        {"a folder open to others",
         [&] {
             fs::create_directory(taken);
             fs::permissions(taken, fs::perms::all);
         }},
        {"a link to a folder",
         [&] {
             fs::create_directories(sandbox_.path("elsewhere"));
             fs::permissions(sandbox_.path("elsewhere"), fs::perms::owner_all);
             fs::create_directory_symlink(sandbox_.path("elsewhere"), taken);
         }},
        {"a file", [&] { std::ofstream(taken) << "x"; }},
        // Last: the temporary folder cannot be looked into at all (ENOTDIR here; EACCES for a
        // user who may not search it).
        {"a temporary folder that cannot be looked into",
         [&] {
             fs::remove_all(sandbox_.path("tmp"));
             std::ofstream(sandbox_.path("tmp")) << "x";
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(taken);
        c.take();
        Received received;
        auto listener = listen(received.handler());
        ASSERT_TRUE(listener) << c.name;
        EXPECT_EQ(listener->socketPath().rfind(fallback + "/", 0), 0u) << listener->socketPath();
        struct stat info {};
        ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        auto outcome = forward("tarloapp://com.example.host");
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().message();
        EXPECT_EQ(outcome.value(), ForwardOutcome::delivered) << c.name;
        // Whoever took the name gives it up: the forwarder still finds the channel.
        std::error_code ignored;  // there is no name to give up under a file
        fs::remove_all(taken, ignored);
        outcome = forward("tarloapp://com.example.host");
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().message();
        EXPECT_EQ(outcome.value(), ForwardOutcome::delivered) << c.name;
        EXPECT_EQ(received.urls().size(), 2u) << c.name;
    }
    fs::remove(sandbox_.path("tmp"));
    fs::create_directory(sandbox_.path("tmp"));
}

TEST_F(RedirectChannelTest, AFolderPathTooLongForASocketAddress) {
    std::string deep = sandbox_.path("runtime");
    while (deep.size() < 150) {
        deep += "/deeper-folder";
    }
    std::filesystem::create_directories(deep);
    std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
    sandbox_.setVariable("XDG_RUNTIME_DIR", deep);
    Received received;
    auto listener = listen(received.handler());
    ASSERT_TRUE(listener);
    EXPECT_GT(listener->socketPath().size(), sizeof(sockaddr_un::sun_path));
    auto outcome = forward("tarloapp://com.example.host");
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome.value(), ForwardOutcome::delivered);
}

TEST_F(RedirectChannelTest, SlowAndFloodingPeersCannotBlockIt) {
    Received received;
    auto listener = listen(received.handler());
    ASSERT_TRUE(listener);

    // A peer that streams an endless line is cut off at the limit.
    {
        RawPeer endless(listener->socketPath());
        ASSERT_TRUE(endless.connected());
        std::string chunk(4096, 'a');
        for (int i = 0; i < 8 && endless.send(chunk); ++i) {
        }
        auto answer = endless.readToEnd();
        ASSERT_TRUE(answer);  // closed, not left hanging
        EXPECT_TRUE(answer == "ignored\n" || answer->empty()) << *answer;
    }

    // Eight silent peers take every seat: the next sender is told "busy" at once, nobody
    // waits for them; once they are gone the channel serves again.
    {
        std::vector<std::unique_ptr<RawPeer>> silent;
        for (int i = 0; i < 8; ++i) {
            silent.push_back(std::make_unique<RawPeer>(listener->socketPath()));
            ASSERT_TRUE(silent.back()->connected());
        }
        // The listener takes a connection when it wakes up; a probe that is answered "busy"
        // proves the eight were taken.
        std::optional<std::string> answer;
        for (int attempt = 0; attempt < 200 && answer != "busy\n"; ++attempt) {
            RawPeer probe(listener->socketPath());
            probe.send("tarloapp://com.example.host\n");
            answer = probe.readToEnd();
            queue_.drain();
        }
        EXPECT_EQ(answer, "busy\n");
        auto busy = forwardRedirect("tarloapp://com.example.host");
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error().code(), DesktopErrorCode::busy);
    }
    // The listener sees them go when it next wakes up.
    auto outcome = forward("tarloapp://com.example.host");
    for (int attempt = 0;
         attempt < 500 && !outcome.ok() && outcome.error().code() == DesktopErrorCode::busy;
         ++attempt) {
        std::this_thread::sleep_for(2ms);
        outcome = forward("tarloapp://com.example.host");
    }
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome.value(), ForwardOutcome::delivered);

    // A peer that sends half an address and stalls is dropped after its time, unanswered.
    RawPeer stalled(listener->socketPath());
    stalled.send("tarloapp://com.exa");
    EXPECT_EQ(stalled.readToEnd(5s), "");
}

TEST_F(RedirectChannelTest, AddressesInHandAreBounded) {
    Received received;
    auto listener = listen(received.handler());
    ASSERT_TRUE(listener);
    // Sixteen addresses wait for the main queue, which does not run yet (one after the other:
    // at most eight senders are heard at once).
    std::vector<std::future<DesktopResult<ForwardOutcome>>> waiting;
    for (std::size_t i = 1; i <= 16; ++i) {
        waiting.push_back(std::async(std::launch::async, [] {
            return forwardRedirect("tarloapp://com.example.host", 20s);
        }));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (queue_.pending() < i && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(queue_.pending(), i);
    }
    auto seventeenth = forwardRedirect("tarloapp://com.example.host");
    ASSERT_FALSE(seventeenth.ok());
    EXPECT_EQ(seventeenth.error().code(), DesktopErrorCode::busy);

    // The listener goes; what it handed to the main queue is still handled and answered.
    listener.reset();
    queue_.drain();
    for (auto& one : waiting) {
        auto outcome = one.get();
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.value(), ForwardOutcome::delivered);
    }
    EXPECT_EQ(received.urls().size(), 16u);
}

TEST_F(RedirectChannelTest, AnotherUsersProcessIsNotHeard) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    Received received;
    auto listener = listen(received.handler());
    ASSERT_TRUE(listener);
    // Open the way for the test only: the folders' modes normally keep other users out.
    auto folder = std::filesystem::path(listener->socketPath()).parent_path();
    const std::string opened[] = {sandbox_.root(), sandbox_.path("runtime"), folder.string()};
    for (const auto& path : opened) {
        ::chmod(path.c_str(), 0711);
    }
    ::chmod(listener->socketPath().c_str(), 0666);
    // The child uses system calls only: the parent has threads.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", listener->socketPath().c_str());
    static constexpr char kLine[] = "tarloapp://com.example.host\n";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(4);
        }
        [[maybe_unused]] auto sent = ::send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL);
        ::alarm(10);
        char buffer[64];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);  // closed without a word
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    for (const auto& path : opened) {
        ::chmod(path.c_str(), 0700);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(queue_.drain(), 0u);
    EXPECT_TRUE(received.urls().empty());
}

}  // namespace
}  // namespace tarlo::desktop
