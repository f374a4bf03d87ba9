/*
 * Runs a background thread that listens on a per-user Unix socket for addresses sent by other
 * processes and passes each one to a handler on the main queue. start picks the first channel
 * location whose folder is private, takes an exclusive flock on its lock file, removes a stale
 * socket file, then binds, listens and launches State::run. run polls an eventfd for shutdown, the
 * listening socket and every connected sender. Each sender is read into a line until the line is
 * complete, is rejected or passes its deadline. dispatch checks the line and caps the addresses
 * waiting in the queue with a shared atomic count, and the sender is answered once the handler
 * returns.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/channel_location.h"
#include "desktop/channel_wire.h"
#include "desktop/host_identity.h"
#include "platform/linux/user_files.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/desktop/redirect_channel.h"
#include "tarlo/platform/main_queue.h"

namespace tarlo::desktop {

namespace linux_adapter = platform::linux_adapter;

namespace detail {

namespace {

// At most this many connections are read at a time; acceptSenders answers any further ones busy at
// once.
constexpr std::size_t kMaxSenders = 8;
// Limit on addresses posted to the main queue but not yet handled; beyond it dispatch answers
// busy.
constexpr int kMaxInHand = 16;
// Time from accept in which a sender must deliver its whole line; after it run closes the
// connection unanswered.
constexpr std::chrono::milliseconds kSenderTime(2000);
using Clock = std::chrono::steady_clock;

/// The connection of a sender whose address went to the main queue: answered once, then
/// closed; closed unanswered when the task is dropped without running.
class SenderReply {
public:
    explicit SenderReply(int fd) : fd_(fd) {}
    ~SenderReply() { close(); }
    SenderReply(const SenderReply&) = delete;
    SenderReply& operator=(const SenderReply&) = delete;

    void answer(ChannelAnswer answer) {
        if (fd_ < 0) {
            return;
        }
        // A few bytes on a fresh connection: the socket buffer takes them at once.
        auto line = answerLine(answer);
        // The result is ignored: MSG_DONTWAIT keeps the listening thread from blocking,
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE, and the fd is closed either
        // way.
        [[maybe_unused]] auto sent =
            ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close();
    }

private:
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            // Resetting to -1 makes the destructor's call a no-op after answer has already closed.
            fd_ = -1;
        }
    }
    int fd_;
};

/// Counts an address in hand until the main queue has handled (or dropped) it.
class InHand {
public:
    explicit InHand(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
    // Undoes the increment made in dispatch, whether the queued task ran or was destroyed unrun;
    // the shared_ptr keeps the counter alive even if State is gone.
    ~InHand() { count_->fetch_sub(1); }
    InHand(const InHand&) = delete;
    InHand& operator=(const InHand&) = delete;

private:
    std::shared_ptr<std::atomic<int>> count_;
};

struct Sender {
    int fd;
    Clock::time_point deadline;
    LineCollector collector{kMaxAddressBytes};
};

// The temporary SenderReply owns fd only for this statement: the answer is sent and the fd closed
// before returning.
void answerNow(int fd, ChannelAnswer answer) {
    SenderReply(fd).answer(answer);
}

}  // namespace

}  // namespace detail

using namespace detail;

// Shared between RedirectListener and the listening thread; start fills every field before the
// thread is created, and run only reads them.
struct RedirectListener::State {
    ChannelLocation location;
    RedirectListener::Handler handler;
    int lockFd = -1;
    int listenFd = -1;
    int wakeFd = -1;
    // Held through a shared_ptr so InHand tokens inside queued tasks can outlive State.
    std::shared_ptr<std::atomic<int>> inHand = std::make_shared<std::atomic<int>>(0);
    std::thread thread;

    // Order matters: the thread is woken and joined before any descriptor it polls is closed, and
    // the lock is released last, after the socket file is unlinked.
    ~State() {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            // Any write makes the eventfd readable, which run takes as the signal to leave its
            // loop.
            [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
            thread.join();
        }
        if (listenFd >= 0) {
            ::close(listenFd);
            // Still holding the lock: nobody else can have bound the socket since.
            ::unlink(location.socketPath.c_str());
        }
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
        if (lockFd >= 0) {
            ::close(lockFd);  // releases the lock
        }
    }

    void run();
    void acceptSenders(std::vector<detail::Sender>& senders) const;
    /// Reads what the sender sent; false once the sender is done with (answered or dropped).
    bool readSender(detail::Sender& sender) const;
    void dispatch(int fd, const std::string& line) const;
};

void RedirectListener::State::run() {
    pthread_setname_np(pthread_self(), "tarlo-redirect");
    std::vector<detail::Sender> senders;
    for (;;) {
        // Slots 0 and 1 are always wakeFd and listenFd, so sender i is polled at fds[i + 2].
        std::vector<pollfd> fds = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        auto now = Clock::now();
        int timeout = -1;
        for (const auto& sender : senders) {
            fds.push_back({sender.fd, POLLIN, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sender.deadline - now)
                            .count();
            // One extra millisecond keeps poll from waking just before the deadline; with 0 ms
            // left the wait is 1 ms. With no senders timeout stays -1 and poll blocks until an
            // event.
            int wait = static_cast<int>(std::max<long long>(0, left) + 1);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        // Any poll failure other than EINTR ends the loop, and the remaining senders are closed
        // below.
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Any event on wakeFd, error bits included, means shutdown.
        if (fds[0].revents != 0) {
            break;
        }
        std::vector<Sender> kept;
        now = Clock::now();
        // Readable senders are read first, then any still open past their deadline is closed; only
        // the rest are carried into kept, in their original order.
        for (std::size_t i = 0; i < senders.size(); ++i) {
            auto& sender = senders[i];
            bool open = true;
            if (fds[i + 2].revents != 0) {
                open = readSender(sender);
            }
            if (open && now >= sender.deadline) {
                ::close(sender.fd);  // too slow: dropped without an answer
                open = false;
            }
            if (open) {
                kept.push_back(std::move(sender));
            }
        }
        senders = std::move(kept);
        // New connections are accepted only after pruning, so they are never matched against this
        // round's fds entries.
        if (fds[1].revents != 0) {
            acceptSenders(senders);
        }
    }
    for (const auto& sender : senders) {
        ::close(sender.fd);
    }
}

void RedirectListener::State::acceptSenders(std::vector<detail::Sender>& senders) const {
    // At most 32 accepts per wake, so a burst of connections cannot starve the reading of existing
    // senders; the rest stay in the backlog and keep listenFd readable.
    for (int round = 0; round < 32; ++round) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN: nobody else waits; other errors: tried again on the next wake
        }
        // Only peers running under the same user id as this process are kept.
        if (peerUserId(fd) != static_cast<long>(::getuid())) {
            ::close(fd);  // another user's process is not heard at all
            continue;
        }
        if (senders.size() >= kMaxSenders) {
            answerNow(fd, ChannelAnswer::busy);
            continue;
        }
        senders.push_back(Sender{fd, Clock::now() + kSenderTime});
    }
}

// One non-blocking read per wake; the sender's fd stays open while this returns true.
bool RedirectListener::State::readSender(detail::Sender& sender) const {
    char buffer[4096];
    ssize_t n = ::read(sender.fd, buffer, sizeof buffer);
    // A wake with nothing to read keeps the sender as it is.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    // A read error is mapped to tooLong, and the n < 0 check below turns it into a silent close
    // rather than an answer.
    auto state = n > 0
                     ? sender.collector.feed(std::string_view(buffer, static_cast<std::size_t>(n)))
                 : n == 0 ? sender.collector.finish()
                          : LineCollector::State::tooLong;
    switch (state) {
        case LineCollector::State::collecting:
            return true;
        case LineCollector::State::complete:
            // dispatch now owns the fd, so returning false drops the sender without closing it
            // here.
            dispatch(sender.fd, sender.collector.line());
            return false;
        case LineCollector::State::tooLong:
            if (n < 0) {
                ::close(sender.fd);
            } else {
                answerNow(sender.fd, ChannelAnswer::ignored);
            }
            return false;
    }
    return false;
}

void RedirectListener::State::dispatch(int fd, const std::string& line) const {
    // Only a line that passes isSendableAddress and parses as a URL is handed on; anything else is
    // answered ignored.
    auto url = isSendableAddress(line) ? platform::URL::make(line) : std::nullopt;
    if (!url) {
        answerNow(fd, ChannelAnswer::ignored);
        return;
    }
    // fetch_add returns the old value: with 16 already in hand, the 17th sees 16, takes its
    // increment back and is answered busy.
    if (inHand->fetch_add(1) >= kMaxInHand) {
        inHand->fetch_sub(1);
        answerNow(fd, ChannelAnswer::busy);
        return;
    }
    // Both are shared so the task stays copyable; the reply is sent or the fd closed, and the
    // count released, when the task's last copy goes, whether or not it ran.
    auto reply = std::make_shared<SenderReply>(fd);
    auto token = std::make_shared<InHand>(inHand);
    // The handler is copied into the task, so the task never touches State, which may be destroyed
    // before the main queue runs it.
    platform::MainQueue::async([reply, token, handler = handler, url = std::move(*url)] {
        bool accepted = handler(url);
        reply->answer(accepted ? ChannelAnswer::accepted : ChannelAnswer::ignored);
    });
}

namespace {

DesktopError systemError(const std::string& path) {
    return DesktopError(DesktopErrorCode::fileSystem, linux_adapter::describeErrno(path));
}

/// Makes the channel's folder (and its parents) when missing; fails when it cannot be made or
/// is not the user's alone.
DesktopResult<Done> privateFolder(const std::string& folder) {
    std::string error;
    auto parent = folder.substr(0, folder.find_last_of('/'));
    // An error from makeFolders is reported first, otherwise mkdir's errno; EEXIST is accepted
    // because isPrivateFolder then checks the existing folder.
    if (!linux_adapter::makeFolders(parent.empty() ? "/" : parent, 0700, &error) ||
        (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        return DesktopError(DesktopErrorCode::fileSystem,
                            error.empty() ? linux_adapter::describeErrno(folder) : error);
    }
    if (!linux_adapter::isPrivateFolder(folder, &error)) {
        return DesktopError(DesktopErrorCode::unsafeFolder, error);
    }
    return Done{};
}

}  // namespace

DesktopResult<std::unique_ptr<RedirectListener>> RedirectListener::start(Handler handler) {
    auto bundle = detail::configuredBundleIdentifier();
    if (!bundle) {
        return bundle.error();
    }
    auto state = std::make_shared<State>();
    // Without a handler, addresses go to AuthManager's shared application handler.
    state->handler = handler ? std::move(handler) : [](const platform::URL& url) {
        return AuthManager::shared().application(nullptr, url);
    };
    // The first place whose folder is the user's alone; the temporary folder's name may have
    // been taken by another user, and the forwarder looks in the next place too.
    std::optional<DesktopError> refused;
    // A later failure replaces an earlier one, so when no place works only the last error is
    // returned.
    for (const auto& place : detail::channelLocations(bundle.value())) {
        auto folder = privateFolder(place.folder);
        if (folder) {
            state->location = place;
            refused.reset();
            break;
        }
        refused = folder.error();
    }
    if (refused) {
        return *refused;
    }
    const auto& location = state->location;

    std::string error;
    state->lockFd =
        ::open(location.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state->lockFd < 0) {
        return systemError(location.lockPath);
    }
    // The exclusive non-blocking lock allows one listener per location; it lasts as long as lockFd
    // stays open.
    if (::flock(state->lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return DesktopError(DesktopErrorCode::alreadyListening,
                                "another process of " + bundle.value() +
                                    " already waits for redirects (" + location.socketPath + ")");
        }
        return systemError(location.lockPath);
    }
    // Holding the lock: a socket file there was left by a process that ended.
    if (::unlink(location.socketPath.c_str()) != 0 && errno != ENOENT) {
        return systemError(location.socketPath);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return systemError("socket");
    }
    state->listenFd = fd;
    sockaddr_un address{};
    int folderFd = -1;
    if (!detail::socketAddress(location.socketPath, &address, &folderFd, &error)) {
        ::close(fd);
        state->listenFd = -1;
        return DesktopError(DesktopErrorCode::fileSystem, error);
    }
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // errno is saved before close(folderFd) can change it and restored for systemError.
    int bindError = errno;
    if (folderFd >= 0) {
        ::close(folderFd);
    }
    if (!bound) {
        ::close(fd);
        state->listenFd = -1;
        errno = bindError;
        return systemError(location.socketPath);
    }
    ::chmod(location.socketPath.c_str(), 0600);
    // Failures from here on leave listenFd set, so State's destructor closes it, unlinks the
    // socket and releases the lock when state is dropped.
    if (::listen(fd, 16) != 0) {
        return systemError(location.socketPath);
    }
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0) {
        return systemError("eventfd");
    }
    // A raw pointer is enough: State's destructor joins the thread before State's memory goes
    // away.
    auto* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<RedirectListener>(new RedirectListener(std::move(state)));
}

RedirectListener::RedirectListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

RedirectListener::~RedirectListener() = default;

const std::string& RedirectListener::socketPath() const {
    return state_->location.socketPath;
}

}  // namespace tarlo::desktop
