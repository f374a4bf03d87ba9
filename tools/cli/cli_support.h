// What the commands of the `tarlo` program share: exit codes, the main loop that stands in for a
// host's main thread, the console with its progress indicator, and the texts that describe
// records, errors and threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarlo/auth/completion.h"

namespace tarlo::cli {

/// The program's exit codes.
enum ExitCode : int {
    kSuccess = 0,          ///< the command did what was asked
    kRoundTripFailed = 1,  ///< a round trip (or a call to a server) did not end as asked
    kUsage = 2,            ///< the command line is wrong
};

/// A command line error found after parsing; main() prints it and exits with kUsage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Clock = std::chrono::steady_clock;

/// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts afterwards, so
/// that one thread can wait for them (sigwait, signalfd). Call it before any thread is started.
void blockStopSignals();

/// A queue of tasks that one thread (the program's main thread) runs, the way a host's main
/// loop does. post() and postAfter() may be called from any thread; run() only from the thread
/// that owns the loop.
class MainLoop {
public:
    using Task = std::function<void()>;

    void post(Task task);
    void postAfter(std::chrono::milliseconds delay, Task task);

    /// Runs due tasks on the calling thread until `done()` holds or `deadline` passes; returns
    /// whether `done()` held. `beforeTask` runs before every task and at least every `tick`.
    bool run(const std::function<bool()>& done, Clock::time_point deadline,
             const std::function<void()>& beforeTask,
             std::chrono::milliseconds tick = std::chrono::milliseconds(80));

    /// Forgets every queued task without running it.
    void discard();

private:
    struct Timed {
        Clock::time_point due;
        std::uint64_t order;
        Task task;
    };
    std::optional<Task> next(Clock::time_point until);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Timed> tasks_;  // kept sorted by (due, order)
    std::uint64_t order_ = 0;
};

/// Makes the loop the library's main queue (platform::MainQueue) for its lifetime.
class MainQueueOnLoop {
public:
    explicit MainQueueOnLoop(std::shared_ptr<MainLoop> loop);
    ~MainQueueOnLoop();
    MainQueueOnLoop(const MainQueueOnLoop&) = delete;
    MainQueueOnLoop& operator=(const MainQueueOnLoop&) = delete;
};

/// Standard output of the program: plain lines, and while the program waits for the wallet a
/// progress indicator. On a terminal the indicator is a spinner redrawn in place; otherwise one
/// plain line says what the program waits for. Used from the main thread only.
class Console {
public:
    /// `animate`: draw the spinner (only when standard output is a terminal).
    explicit Console(bool animate);
    ~Console();

    /// Writes `text` made terminalSafe() (a line break inside it shows as "\n") and a line break.
    void line(std::string_view text);
    void startWaiting(std::string what);
    void stopWaiting();
    /// Advances the spinner; call it regularly while waiting.
    void tick();

    /// Whether standard output is a terminal.
    static bool isTerminal();

private:
    void erase();
    bool animate_;
    bool shown_ = false;
    std::optional<std::string> waiting_;
    Clock::time_point since_{};
    unsigned frame_ = 0;
};

/// The first outcome of an asynchronous operation of the auth manager, with where its completion
/// ran. The completion hands the outcome to the main loop; the slot is read there.
class OutcomeSlot : public std::enable_shared_from_this<OutcomeSlot> {
public:
    struct Outcome {
        Result<ResultDictionary> result;
        std::string thread;  ///< e.g. "the session thread"
        bool beforeReturn;   ///< the completion ran before the call that started it returned
        unsigned calls;      ///< how many times the completion ran (1 for the first)
    };

    /// `mainThread` is the thread that runs the loop.
    static std::shared_ptr<OutcomeSlot> make(std::shared_ptr<MainLoop> loop,
                                             std::thread::id mainThread);

    /// The completion to hand to the manager. Call startReturned() right after the call.
    CompletionHandler handler();
    void startReturned() { returned_->store(true); }

    /// Main thread only.
    const std::optional<Outcome>& outcome() const { return outcome_; }
    bool done() const { return outcome_.has_value(); }

private:
    std::shared_ptr<MainLoop> loop_;
    std::thread::id mainThread_;
    std::shared_ptr<std::atomic<bool>> returned_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<unsigned>> calls_ = std::make_shared<std::atomic<unsigned>>(0);
    std::optional<Outcome> outcome_;
};

/// "the main thread", "the library's main-queue thread" or "the session thread" (any other
/// thread: the library runs completions of answers on its URL session's callback thread).
std::string currentThreadName(std::thread::id mainThread);

/// The error's name and code, e.g. "TarloError.userCanceled (4)" or "APIError.httpError (1)".
std::string describeError(const Error& error);
/// Prints "tarlo COMMAND: " and the error's description, with its cause (an HTTP status and an
/// excerpt of the answer, or the transport's message), on standard error.
void reportCause(std::string_view command, const Error& error);

/// The text as it may reach a terminal: control characters (C0, DEL, C1) and bytes that are not
/// UTF-8 are written as escapes ("\x1b", "\n", "\u009b", "\xff"), so that a text from outside
/// (an account, a server's message) cannot move the cursor, retitle the window or forge a line.
/// Backslashes stay as they are (JSON texts keep reading as JSON).
std::string terminalSafe(std::string_view text);

/// A secret shown by its fingerprint (as the debug trace shows request ids) and its length;
/// none of its characters.
std::string maskSecret(std::string_view secret);
/// The text cut to `limit` characters with "…" and its full length when it is longer.
std::string shorten(std::string_view text, std::size_t limit);

std::string describeToken(const TarloAuthToken& token);
std::string describeUser(const TarloUser& user);
std::string describeResult(const AuthResultReponse& result);
/// The success value: which record it is, and what it holds.
std::string describeValue(const ResultDictionary& dictionary);

/// The decoded header and payload of a compact JWT; no value when it is not one.
struct DecodedJWT {
    std::string header;
    std::string payload;
};
std::optional<DecodedJWT> decodeJWT(std::string_view token);

}  // namespace tarlo::cli
