/*
 * Gives the command-line tools a single-threaded main loop, a console with a spinner, an outcome
 * slot and text helpers. MainQueueOnLoop makes every task the library puts on its main queue a
 * MainLoop::post. MainLoop::run then executes these tasks on the calling thread until a done()
 * predicate holds or a deadline passes. A completion built by OutcomeSlot::handler() does not
 * store its result directly; it posts that result to the same loop, so the slot is filled only
 * while run() executes tasks. The text helpers escape terminal controls, mask secrets, describe
 * library values and split a JWT for display.
 */
#include "cli_support.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base64.h"
#include "tarlo/api/fingerprint.h"
#include "tarlo/platform/main_queue.h"

namespace tarlo::cli {

// Only the calling thread's mask changes; threads it creates afterwards inherit the mask, so
// SIGINT and SIGTERM stay pending for them instead of being delivered there.
void blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// A zero delay still goes through the sorted insert, so a posted task runs after any already
// queued task that is due at the same or an earlier time.
void MainLoop::post(Task task) {
    postAfter(std::chrono::milliseconds(0), std::move(task));
}

// tasks_ stays sorted by (due, order). upper_bound puts the new task after every equal one, and
// order_ rises with each post. So two tasks posted in the same clock tick with delay 0, A (order
// 5) then B (order 6), run A first. notify_one comes after the lock is released, so the woken
// thread does not block on mutex_ at once.
void MainLoop::postAfter(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        Timed timed{Clock::now() + delay, order_++, std::move(task)};
        auto later = std::upper_bound(
            tasks_.begin(), tasks_.end(), timed, [](const Timed& a, const Timed& b) {
                return a.due < b.due || (a.due == b.due && a.order < b.order);
            });
        tasks_.insert(later, std::move(timed));
    }
    wake_.notify_one();
}

// Returns the front task once it is due. Otherwise it sleeps until the earlier of `until` and the
// front's due time, then checks again, which also covers spurious wakeups and tasks posted
// meanwhile. Example: until is now+50 ms and the front is due in 20 ms; it sleeps 20 ms and
// returns that task.
std::optional<MainLoop::Task> MainLoop::next(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto now = Clock::now();
        if (!tasks_.empty() && tasks_.front().due <= now) {
            Task task = std::move(tasks_.front().task);
            tasks_.erase(tasks_.begin());
            return task;
        }
        // Checked after the due test, so a task due exactly at `until` is still returned.
        if (now >= until) {
            return std::nullopt;
        }
        auto wakeAt = until;
        if (!tasks_.empty()) {
            wakeAt = std::min(wakeAt, tasks_.front().due);
        }
        wake_.wait_until(lock, wakeAt);
    }
}

// Each pass calls beforeTask, tests done(), then waits at most `tick` for one task. Because of
// that bound, beforeTask (the demo's spinner) runs at least once per tick even when no task
// arrives. Returns true only when done() holds and false once the deadline has passed.
bool MainLoop::run(const std::function<bool()>& done, Clock::time_point deadline,
                   const std::function<void()>& beforeTask, std::chrono::milliseconds tick) {
    for (;;) {
        if (beforeTask) {
            beforeTask();
        }
        if (done()) {
            return true;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        auto task = next(std::min(deadline, now + tick));
        if (task) {
            // Called again just before the task, so what beforeTask prints (in the demo, newly
            // recorded requests) appears before the task's own output.
            if (beforeTask) {
                beforeTask();
            }
            (*task)();
        }
    }
}

// post() takes mutex_, which is not recursive, so a task whose destruction posts would deadlock if
// the tasks were destroyed under the lock.
void MainLoop::discard() {
    std::vector<Timed> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
    }
    // The tasks are destroyed here, outside the lock.
}

// The executor holds the loop by shared_ptr, so the loop lives at least as long as the executor
// stays installed.
MainQueueOnLoop::MainQueueOnLoop(std::shared_ptr<MainLoop> loop) {
    platform::MainQueue::setExecutor(
        [loop = std::move(loop)](platform::MainQueue::Task task) { loop->post(std::move(task)); });
}

MainQueueOnLoop::~MainQueueOnLoop() {
    platform::MainQueue::setExecutor({});
}

namespace {

// Flushed on every write because the spinner line has no line break and must appear at once.
void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Animation needs both the request and a terminal on stdout; piped output gets plain lines only.
Console::Console(bool animate) : animate_(animate && isTerminal()) {}

Console::~Console() {
    erase();
}

bool Console::isTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

// Carriage return plus the ANSI erase-line sequence clears the spinner; shown_ avoids writing it
// when nothing is drawn.
void Console::erase() {
    if (shown_) {
        writeOut("\r\033[K");
        shown_ = false;
    }
}

// The spinner is erased first so the text starts at column 0; tick() then redraws the spinner
// below the new line.
void Console::line(std::string_view text) {
    erase();
    std::string out = terminalSafe(text);
    out.push_back('\n');
    writeOut(out);
    tick();
}

void Console::startWaiting(std::string what) {
    waiting_ = std::move(what);
    since_ = Clock::now();
    // Without animation the wait is announced once as a normal line, and tick() stays silent.
    if (!animate_) {
        line("   … " + *waiting_);
        return;
    }
    tick();
}

void Console::stopWaiting() {
    waiting_.reset();
    erase();
}

// Redraws in place: the leading carriage return and erase-line overwrite the previous frame.
// frame_ cycles through the 10 frames by modulo, and the elapsed time has one decimal, e.g. 2.34 s
// gives " 2.3s".
void Console::tick() {
    if (!animate_ || !waiting_) {
        return;
    }
    static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                   "⠴", "⠦", "⠧", "⠇", "⠏"};
    auto elapsed = std::chrono::duration<double>(Clock::now() - since_).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, " %.1fs", elapsed);
    std::string text = "\r\033[K   ";
    text += kFrames[frame_++ % std::size(kFrames)];
    text += " " + *waiting_ + seconds;
    writeOut(text);
    shown_ = true;
}

// Created through make_shared so that weak_from_this() in handler() yields a working weak pointer.
std::shared_ptr<OutcomeSlot> OutcomeSlot::make(std::shared_ptr<MainLoop> loop,
                                               std::thread::id mainThread) {
    auto slot = std::make_shared<OutcomeSlot>();
    slot->loop_ = std::move(loop);
    slot->mainThread_ = mainThread;
    return slot;
}

CompletionHandler OutcomeSlot::handler() {
    // The slot is only touched on the main thread: the completion hands its outcome to the loop.
    return [weak = weak_from_this(), loop = loop_, mainThread = mainThread_, returned = returned_,
            calls = calls_](Result<ResultDictionary> result) {
        // Runs on the completing thread: the call counter and the returned flag are read through
        // copies captured by value, so they stay usable even after the slot is gone.
        unsigned call = ++*calls;
        // The thread name is taken here, on the completing thread, not on the loop. beforeReturn
        // is true when the completion ran before startReturned() was called.
        Outcome outcome{std::move(result), currentThreadName(mainThread), !returned->load(), call};
        loop->post([weak, outcome = std::move(outcome)]() mutable {
            auto self = weak.lock();
            // A slot already destroyed, or one that already holds an outcome, ignores the posted
            // outcome, so only the first completion counts.
            if (self && !self->outcome_) {
                self->outcome_ = std::move(outcome);
            }
        });
    };
}

// Texts --------------------------------------------------------------------------------------

std::string currentThreadName(std::thread::id mainThread) {
    // A thread that is neither the given main thread nor named "tarlo-main" is reported as the
    // session thread.
    if (std::this_thread::get_id() == mainThread) {
        return "the main thread";
    }
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
        std::string_view(name) == "tarlo-main") {
        return "the library's main-queue thread";
    }
    return "the session thread";
}

std::string describeError(const Error& error) {
    return error.name();
}

// Produces e.g. "tarlo demo: <escaped description>" on stderr; stdout carries only the short error
// name from describeError.
void reportCause(std::string_view command, const Error& error) {
    // The description quotes the service's answer: shown escaped, like every text from outside.
    const std::string line =
        "tarlo " + std::string(command) + ": " + terminalSafe(error.description()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Bytes below 0x20 and DEL are escaped: \n, \r and \t by name, the rest as \xNN, e.g. ESC becomes
// "\x1b". Plain ASCII is copied as is. A lead byte that does not start a valid UTF-8 sequence is
// escaped alone and scanning resumes at the next byte, so its stray continuation bytes (length 0)
// are escaped one by one. Example: C3 A9 gives point (0x03<<6)|0x29 = 0xE9 and is copied.
std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x20 || lead == 0x7F) {
            switch (lead) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    std::snprintf(escape, sizeof escape, "\\x%02x", lead);
                    out += escape;
            }
            ++i;
            continue;
        }
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, then checked whole (no overlong
        // forms, no surrogates, nothing past U+10FFFF).
        std::size_t length = 0;
        char32_t point = 0;
        // Leads C0 and C1 (only overlong two-byte forms) and F5–FF keep length 0 and are escaped.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong three- and four-byte forms, UTF-16 surrogates and points above U+10FFFF fail
        // here even when every continuation byte is well formed.
        valid = valid &&
                !(length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) &&
                !(length == 4 && (point < 0x10000 || point > 0x10FFFF));
        if (!valid) {
            std::snprintf(escape, sizeof escape, "\\x%02x", lead);
            out += escape;
            ++i;
            continue;
        }
        if (point >= 0x80 && point <= 0x9F) {  // C1 controls: CSI, OSC and the like
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
            out += escape;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// Shows only the fingerprint and the length, e.g. "<fingerprint …, 40 characters>", never the
// secret itself.
std::string maskSecret(std::string_view secret) {
    return "<fingerprint " + fingerprint(secret) + ", " + std::to_string(secret.size()) +
           " characters>";
}

// The cut and the reported count are both in bytes of the view, e.g. shorten("abcdef", 4) gives
// "abcd… (6 characters)".
std::string shorten(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    return std::string(text.substr(0, limit)) + "… (" + std::to_string(text.size()) +
           " characters)";
}

std::string describeToken(const TarloAuthToken& token) {
    char expires[32];
    // %g prints 3600 as "3600" and 0.5 as "0.5", without trailing zeros.
    std::snprintf(expires, sizeof expires, "%g", token.expiresIn());
    return "TarloAuthToken: " + token.tokenType() + ", expires in " + expires +
           " s, access token " + maskSecret(token.accessToken());
}

std::string describeUser(const TarloUser& user) {
    return "TarloUser: userid \"" + user.userId() + "\", address " + user.address() + ", sub \"" +
           user.sub() + "\"";
}

std::string describeResult(const AuthResultReponse& result) {
    std::string text = "AuthResultReponse: status " + std::string(rawValue(result.status())) +
                       ", request <id " + fingerprint(result.requestId()) + ">";
    // A list of signatures is preferred over the single result string; each signature is cut to 18
    // bytes and the request id is shown only as a fingerprint.
    if (auto strings = result.resultObjectStrings()) {
        text += ", signatures [";
        for (std::size_t i = 0; i < strings->size(); ++i) {
            text += (i ? ", " : "") + shorten((*strings)[i], 18);
        }
        text += "]";
    } else if (result.result()) {
        text += ", result " + shorten(*result.result(), 40);
    }
    return text;
}

std::string describeValue(const ResultDictionary& dictionary) {
    const auto* value = resultValue(dictionary);
    if (value == nullptr) {
        return "a dictionary without \"result\"";
    }
    if (const auto* token = std::get_if<TarloAuthToken>(value)) {
        return describeToken(*token);
    }
    if (const auto* user = std::get_if<TarloUser>(value)) {
        return describeUser(*user);
    }
    // A value that is neither a token nor a user is taken as an AuthResultReponse.
    return describeResult(std::get<AuthResultReponse>(*value));
}

// Accepts exactly two dots: "a.b.c" is split, while "a.b" and "a.b.c.d" give nullopt. Only the
// header and payload are base64url-decoded; the signature part is neither decoded nor checked, and
// a failed decode of either part gives nullopt.
std::optional<DecodedJWT> decodeJWT(std::string_view token) {
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto header = tools::decodeBase64(token.substr(0, first), tools::Base64Alphabet::url);
    auto payload = tools::decodeBase64(token.substr(first + 1, second - first - 1),
                                       tools::Base64Alphabet::url);
    if (!header || !payload) {
        return std::nullopt;
    }
    return DecodedJWT{std::move(*header), std::move(*payload)};
}

}  // namespace tarlo::cli
