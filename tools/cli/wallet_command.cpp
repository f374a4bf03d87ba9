#include "wallet_command.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "desktop_opener.h"
#include "input_lines.h"
#include "reporter.h"
#include "session_command.h"
#include "tarlo/api/fingerprint.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/log.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/desktop/redirect_channel.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/notification_center.h"
#include "verdict.h"

namespace tarlo::cli {

namespace {

/// An address that reached the program, waiting to be handed to the manager.
struct ArrivedAddress {
    std::string text;
    std::string source;  // "standard input" or "tarlo open-url"
};

class WalletSession;

/// The platform's own application port, with the wallet's address always shown and the opening
/// (xdg-open, run by the program itself) reported; without `system` it opens nothing and only
/// shows the addresses. An opener that cannot do its job does not end the round trip: the user
/// opens the address shown by hand. So the install page always counts as one that can be opened
/// (the library would otherwise end a round trip with no wallet and no opener at once, with
/// needInstallWallet). Called by the library on
/// the main queue, which is this program's main loop.
class ShownApplication : public platform::Application {
public:
    ShownApplication(WalletSession& session, std::shared_ptr<platform::Application> system)
        : session_(session), system_(std::move(system)) {}
    bool canOpenURL(const platform::URL& url) override;
    void openURL(const platform::URL& url) override;
    bool tryOpenURL(const platform::URL& url) override;

private:
    WalletSession& session_;
    std::shared_ptr<platform::Application> system_;
};

/// Reads addresses from standard input, and the stop signals, on its own thread; hands
/// everything to the main loop. The addresses of `tarlo open-url` arrive through the library's
/// redirect listener instead. A line longer than any address is dropped (`onLineDropped`).
class InputThread {
public:
    InputThread(std::shared_ptr<MainLoop> loop, std::function<void(ArrivedAddress)> onAddress,
                std::function<void()> onLineDropped, std::function<void()> onInputEnd,
                std::function<void(int)> onSignal)
        : loop_(std::move(loop)),
          onAddress_(std::move(onAddress)),
          onLineDropped_(std::move(onLineDropped)),
          onInputEnd_(std::move(onInputEnd)),
          onSignal_(std::move(onSignal)) {
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        signals_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~InputThread() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(stop_);
        ::close(signals_);
    }

private:
    void run() {
        bool readStdin = true;
        InputLines lines;
        for (;;) {
            std::vector<pollfd> fds = {{stop_, POLLIN, 0}, {signals_, POLLIN, 0}};
            if (readStdin) {
                fds.push_back({STDIN_FILENO, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[0].revents != 0) {
                return;
            }
            if (fds[1].revents != 0) {
                signalfd_siginfo info{};
                [[maybe_unused]] auto n = ::read(signals_, &info, sizeof info);
                loop_->post([onSignal = onSignal_, signal = static_cast<int>(info.ssi_signo)] {
                    onSignal(signal);
                });
            }
            if (readStdin && fds[2].revents != 0) {
                char buffer[4096];
                ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                if (n <= 0) {
                    // The end of the input (or none at all: /dev/null, a closed descriptor).
                    readStdin = false;
                    hand(lines.finish());
                    loop_->post(onInputEnd_);
                    continue;
                }
                hand(lines.feed(std::string_view(buffer, static_cast<std::size_t>(n))));
            }
        }
    }

    void hand(std::vector<InputLines::Line> lines) {
        for (auto& line : lines) {
            if (line.tooLong) {
                loop_->post(onLineDropped_);
            } else {
                hand(std::move(line.text));
            }
        }
    }

    void hand(std::string text) {
        auto start = text.find_first_not_of(" \t\r");
        auto end = text.find_last_not_of(" \t\r");
        if (start == std::string::npos) {
            return;
        }
        ArrivedAddress address{text.substr(start, end - start + 1), "standard input"};
        loop_->post([onAddress = onAddress_, address = std::move(address)] { onAddress(address); });
    }

    std::shared_ptr<MainLoop> loop_;
    std::function<void(ArrivedAddress)> onAddress_;
    std::function<void()> onLineDropped_;
    std::function<void()> onInputEnd_;
    std::function<void(int)> onSignal_;
    int stop_ = -1;
    int signals_ = -1;
    std::thread thread_;
};

enum class Kind { login, sign, resume };

/// How a bounded wait of the main loop ended.
enum class Waited { done, interrupted, timedOut };

class WalletSession {
public:
    WalletSession(const WalletOptions& options, Kind kind)
        : options_(options), kind_(kind), reporter_(!options.debug) {}

    int run();
    bool canOpen(const platform::URL& url, bool can);
    bool open(const platform::URL& url);

private:
    void say(const std::string& text) { reporter_.note(text); }
    /// A line of the result: on standard output, or kept for the JSON object.
    void show(const std::string& text) {
        if (!options_.json) {
            reporter_.result(text);
        }
    }
    std::string command() const {
        return kind_ == Kind::login ? "login" : kind_ == Kind::sign ? "sign" : "resume";
    }
    /// The round trip reached the wallet: its address is known and the wait for it begins.
    void handedOff(const platform::URL& link);
    /// Prints the wallet's address whole (once), for the user to open by hand.
    void showLinkWhole();
    /// The completion of the round trip: a result the wallet has not decided yet (the user came
    /// back first, or a stray address arrived) is noted, and the wait goes on, as the manager's
    /// round trip does.
    CompletionHandler untilDecided(CompletionHandler handler);
    /// Hands the address to the manager (or keeps it until the round trip reached the wallet);
    /// gives whether it carried the redirect URI.
    bool deliver(const ArrivedAddress& address);
    void inputEnded();
    /// Runs the main loop until `done()` holds, a stop signal arrived or `deadline` passed.
    Waited wait(const std::function<bool()>& done, Clock::time_point deadline);
    /// Waits for the round trip's outcome until the timeout; ends the round trip (cancel) when
    /// the program gives up, and says why in `gaveUp_`.
    std::optional<OutcomeSlot::Outcome> awaitRoundTrip(const std::shared_ptr<OutcomeSlot>& slot);
    /// Ends what the manager has under way; the completions run before it returns and their
    /// outcome reaches the slot through the loop.
    std::optional<OutcomeSlot::Outcome> cancelled(const std::shared_ptr<OutcomeSlot>& slot);
    int finish(Kind kind, const std::optional<OutcomeSlot::Outcome>& outcome);
    int finishLogin(const OutcomeSlot::Outcome& outcome);
    int finishSign(const OutcomeSlot::Outcome& outcome);
    int finishRemembering();
    /// After a token arrived and the program is to exit all the same (the account read
    /// failed, was interrupted or timed out): waits for the store as finishRemembering() does,
    /// so that the login the store was given is not lost at exit; gives `code` (or 130 after a
    /// stop signal during the wait).
    int keepAfterFailure(int code);
    /// Waits (bounded) until the token store has written what the manager handed it; empty
    /// when it did, else why not. A stop signal that came before does not cut the wait short,
    /// a new one does.
    std::string flushTokenStore();
    /// Reports a round trip that did not end as asked; gives the exit code.
    int failed(const std::string& what, const Verdict& verdict);
    int interruptedCode() const { return 128 + signal_; }
    /// `tarlo resume`: the round trip comes from the journal instead of the wallet.
    int resume();
    int printJSON(int code);

    WalletOptions options_;
    Kind kind_;
    std::shared_ptr<MainLoop> loop_ = std::make_shared<MainLoop>();
    std::thread::id mainThread_ = std::this_thread::get_id();
    Reporter reporter_;
    nlohmann::ordered_json json_ = {{"ok", false}};
    std::unique_ptr<desktop::RedirectListener> listener_;
    bool handedOff_ = false;       // the round trip reached the wallet
    bool undecided_ = false;       // the service answered that the wallet has not decided yet
    std::string walletLink_;       // the wallet's address (its deep link), once known
    bool linkShownWhole_ = false;  // ... and it was printed whole
    Clock::time_point handedOffAt_{};
    Clock::time_point deadline_{};  // when the program gives up waiting for the wallet
    int signal_ = 0;                // the stop signal that arrived (SIGINT, SIGTERM)
    bool cutOff_ = false;           // nothing can bring the redirect back any more
    GaveUp gaveUp_ = GaveUp::no;
    std::optional<ArrivedAddress> early_;  // arrived before the round trip reached the wallet
    bool earlyRefused_ = false;            // a later one was refused (and said so)
};

bool isWalletLink(const platform::URL& url) {
    return url.scheme() == "tarlo-wallet";
}

bool ShownApplication::canOpenURL(const platform::URL& url) {
    return session_.canOpen(url, system_ == nullptr || system_->canOpenURL(url)) ||
           !isWalletLink(url);
}

void ShownApplication::openURL(const platform::URL& url) {
    tryOpenURL(url);
}

bool ShownApplication::tryOpenURL(const platform::URL& url) {
    return system_ == nullptr || session_.open(url);
}

bool WalletSession::canOpen(const platform::URL& url, bool can) {
    // The library asks first about the wallet's address: the round trip reached the wallet.
    if (isWalletLink(url)) {
        handedOff(url);
        if (!can) {
            say("   no application on this desktop handles tarlo-wallet: addresses: open the "
                "wallet's address below by hand; the wallet's install page is tried instead");
            showLinkWhole();
        }
    }
    // Without xdg-open, the opening of the install page says so (open()).
    return can;
}

bool WalletSession::open(const platform::URL& url) {
    const std::string address = url.absoluteString();
    if (!isWalletLink(url)) {
        say("   opening the wallet's install page: " + address);
    }
    auto why = startOpener(address, [loop = loop_, this](OpenerExit exit) {
        if (exit.succeeded()) {
            return;
        }
        loop->post([this, exit] {
            say("   xdg-open could not open it (" +
                (exit.signal != 0 ? "ended by signal " + std::to_string(exit.signal)
                                  : "exit status " + std::to_string(exit.status)) +
                "): open the wallet's address below by hand");
            showLinkWhole();
        });
    });
    if (!why.empty()) {
        say("   nothing is opened: " + why + "; open the wallet's address below by hand");
        showLinkWhole();
    }
    // The address is printed, so the user can always open it: the round trip waits either way.
    return true;
}

void WalletSession::showLinkWhole() {
    if (walletLink_.empty() || linkShownWhole_) {
        return;
    }
    linkShownWhole_ = true;
    say("   open this address in the wallet: " + walletLink_);
}

void WalletSession::handedOff(const platform::URL& link) {
    // The deep link carries the request id, a bearer of the login until its result is fetched:
    // it is printed whole only where the user must open it by hand.
    walletLink_ = link.absoluteString();
    linkShownWhole_ = false;
    if (options_.noOpen) {
        showLinkWhole();
    } else {
        say("   the wallet's address: " + describeLink(walletLink_));
    }
    if (handedOff_) {
        return;
    }
    handedOff_ = true;
    handedOffAt_ = Clock::now();
    say("   waiting for the wallet to send you back to " + AuthManager::makeRedirectURI() +
        ": paste the address it opens here, or let the desktop run `tarlo open-url URL`; "
        "Ctrl-C gives up");
    reporter_.startWaiting("waiting for the wallet", deadline_);
    // Handed over from the loop, not from inside the library's call of the application port.
    if (auto address = std::exchange(early_, std::nullopt)) {
        loop_->post([this, address = std::move(*address)] { deliver(address); });
    }
}

CompletionHandler WalletSession::untilDecided(CompletionHandler handler) {
    return [this, loop = loop_, handler = std::move(handler)](Result<ResultDictionary> outcome) {
        const auto* value = outcome.ok() ? resultValue(outcome.value()) : nullptr;
        const auto* record = value ? std::get_if<AuthResultReponse>(value) : nullptr;
        if (record != nullptr && (record->status() == AuthResultStatus::prepare ||
                                  record->status() == AuthResultStatus::pending)) {
            loop->post([this, status = std::string(rawValue(record->status()))] {
                say("   the wallet has not decided yet (status " + status + "): still waiting");
                reporter_.startWaiting("waiting for the wallet", deadline_);
                // The round trip waits for the wallet again (a resumed one for the first time
                // in this program): an address kept until then goes to it now.
                undecided_ = true;
                if (auto address = std::exchange(early_, std::nullopt)) {
                    deliver(*address);
                }
            });
            return;
        }
        handler(std::move(outcome));
    };
}

bool WalletSession::deliver(const ArrivedAddress& address) {
    if (!handedOff_ && !undecided_) {
        // Handed over once the round trip reached the wallet. The wallet sends the user back
        // once: one address is kept, more would only pile up (and the channel's senders are told
        // "ignored").
        if (early_) {
            if (!earlyRefused_) {
                earlyRefused_ = true;
                say("   " + address.source +
                    ": an address arrived already before the wallet was opened; further ones "
                    "until then are ignored");
            }
            return false;
        }
        early_ = address;
        return true;
    }
    auto url = platform::URL::make(address.text);
    bool accepted = url && AuthManager::shared().application(nullptr, *url);
    // The wallet sends the user back with the request id: shown by fingerprint, like the link.
    if (accepted) {
        reporter_.stopWaiting();
        say("   " + address.source + ": " + describeLink(address.text) +
            " → the round trip goes on");
    } else {
        say("   " + address.source + ": " + describeLink(address.text) +
            " is not the redirect URI " + AuthManager::makeRedirectURI() + "; ignored");
    }
    return accepted;
}

void WalletSession::inputEnded() {
    if (listener_ == nullptr) {
        // Standard input is closed or empty and `tarlo open-url` cannot reach this program.
        cutOff_ = true;
    }
}

Waited WalletSession::wait(const std::function<bool()>& done, Clock::time_point deadline) {
    loop_->run([&] { return done() || signal_ != 0; }, deadline, [&] { reporter_.tick(); });
    if (done()) {
        return Waited::done;
    }
    return signal_ != 0 ? Waited::interrupted : Waited::timedOut;
}

std::optional<OutcomeSlot::Outcome> WalletSession::cancelled(
    const std::shared_ptr<OutcomeSlot>& slot) {
    reporter_.stopWaiting();
    AuthManager::shared().cancel();
    // The completion ran inside cancel(); its outcome is already queued on the loop.
    loop_->run([&] { return slot->done(); }, Clock::now() + std::chrono::seconds(1), {});
    return slot->outcome();
}

std::optional<OutcomeSlot::Outcome> WalletSession::awaitRoundTrip(
    const std::shared_ptr<OutcomeSlot>& slot) {
    const auto timeout = std::chrono::seconds(options_.timeoutSeconds);
    const auto deadline = deadline_;
    reporter_.startWaiting("waiting for the wallet service", deadline);
    auto waited = wait([&] { return slot->done() || cutOff_; }, deadline);
    if (waited == Waited::timedOut && handedOff_) {
        // The library's own deadline, counted from the registration a moment after the start,
        // ends the round trip with timedOut: give it that moment.
        waited = wait([&] { return slot->done(); },
                      std::min(handedOffAt_ + timeout + std::chrono::milliseconds(250),
                               deadline + std::chrono::seconds(1)));
    }
    if (slot->done()) {
        return slot->outcome();
    }
    gaveUp_ = waited == Waited::interrupted ? GaveUp::interrupted
              : cutOff_                     ? GaveUp::cutOff
              : handedOff_ || undecided_    ? GaveUp::walletTimedOut
                                            : GaveUp::serviceTimedOut;
    return cancelled(slot);
}

int WalletSession::run() {
    auto base = platform::URL::make(options_.baseURL);
    if (!base || (base->scheme() != "http" && base->scheme() != "https")) {
        throw UsageError("--base-url " + options_.baseURL + ": expected an http or https address");
    }
    if (options_.clientId.empty() || options_.bundleId.empty()) {
        throw UsageError("--client-id and --bundle-id must not be empty");
    }
    json_["command"] = command();
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary(options_.bundleId, {}));
    if (!options_.caFile.empty() || options_.proxy || options_.requestTimeoutSeconds > 0) {
        platform::URLSessionConfiguration settings;
        if (!options_.caFile.empty()) {
            settings.additionalCAFile = options_.caFile;
        }
        settings.proxy = options_.proxy;
        if (options_.requestTimeoutSeconds > 0) {
            settings.timeoutIntervalForRequest = options_.requestTimeoutSeconds;
        }
        AuthManager::shared().setURLSession(platform::URLSession::make(std::move(settings)));
    }
    auto& app = TarloApp::shared();
    // The library's trace and notes are progress, never a result: standard error.
    app.setLogHandler(
        [](LogLevel, std::string_view line) {
            const std::string text = terminalSafe(line) + "\n";
            std::fwrite(text.data(), 1, text.size(), stderr);
        },
        options_.debug ? LogLevel::debug : LogLevel::warning);
    app.configure(TarloConfigure(options_.clientId, 2, options_.baseURL, std::nullopt));
    app.setEnableDebug(options_.debug);
    if (!options_.remember.empty()) {
        auto store = storeNamed(options_.remember);
        if (store->isPlaintext()) {
            say(plaintextWarning(*store));
        }
        AuthManager::shared().setTokenStore(std::move(store));
    }

    MainQueueOnLoop mainQueue(loop_);
    std::optional<int> exitCode;
    {
        InputThread input(
            loop_, [this](const ArrivedAddress& address) { deliver(address); },
            [this] {
                say("   standard input: a line longer than " +
                    std::to_string(InputLines::kDefaultLimit / 1024) +
                    " KiB is no address; it is skipped");
            },
            [this] { inputEnded(); }, [this](int signal) { signal_ = signal; });
        if (kind_ == Kind::resume) {
            exitCode = resume();
        } else {
            // The round trip is kept in the journal while the wallet has it, so that
            // `tarlo resume` finishes it should this program be closed meanwhile.
            AuthManager::shared().setPendingJournal(!options_.noJournal);
            AuthManager::shared().setDeadline(std::chrono::seconds(options_.timeoutSeconds));
            auto listening = desktop::RedirectListener::start([this](const platform::URL& url) {
                return deliver(ArrivedAddress{url.absoluteString(), "tarlo open-url"});
            });
            if (listening) {
                listener_ = std::move(listening.value());
            } else {
                say("   `tarlo open-url` cannot reach this program (" +
                    listening.error().message() + "); paste the address on standard input");
            }
            platform::Application::setShared(std::make_shared<ShownApplication>(
                *this, options_.noOpen ? nullptr : platform::Application::shared()));
            auto slot = OutcomeSlot::make(loop_, mainThread_);
            deadline_ = Clock::now() + std::chrono::seconds(options_.timeoutSeconds);
            if (kind_ == Kind::login) {
                say("Login at " + options_.baseURL + " as client " + options_.clientId);
                AuthManager::shared().logIn(untilDecided(slot->handler()));
            } else {
                say("Signing \"" + options_.query + "\" at " + options_.baseURL + " as client " +
                    options_.clientId);
                AuthManager::shared().sign(options_.query, untilDecided(slot->handler()));
            }
            slot->startReturned();
            auto outcome = awaitRoundTrip(slot);
            reporter_.stopWaiting();
            exitCode = finish(kind_, outcome);
            AuthManager::shared().setDeadline(std::nullopt);
        }
    }
    listener_.reset();
    platform::Application::setShared(nullptr);
    app.setEnableDebug(false);
    app.setLogHandler({});
    return printJSON(*exitCode);
}

int WalletSession::printJSON(int code) {
    if (options_.json) {
        json_["ok"] = code == kSuccess;
        json_["exit_code"] = code;
        const std::string text =
            json_.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    return code;
}

int WalletSession::finish(Kind kind, const std::optional<OutcomeSlot::Outcome>& outcome) {
    if (!outcome) {
        // cancel() always calls the completion; this only guards against a library that did not.
        return failed(command(), Verdict{gaveUp_ == GaveUp::interrupted ? "interrupted" : "failed",
                                         "no outcome: the wallet service did not answer",
                                         std::nullopt, std::nullopt});
    }
    return kind == Kind::login ? finishLogin(*outcome) : finishSign(*outcome);
}

int WalletSession::failed(const std::string& what, const Verdict& verdict) {
    say("✗ " + what + " failed: " + verdict.sentence());
    if (verdict.error) {
        reportCause(command(), *verdict.error);
    }
    json_["outcome"] = verdict.outcome;
    json_["message"] = verdict.words;
    if (verdict.error) {
        const auto& error = *verdict.error;
        json_["error"] = {{"domain", std::string(error.domain())},
                          {"name", error.name()},
                          {"code", error.code()},
                          {"description", error.description()}};
    }
    if (verdict.status) {
        json_["status"] = std::string(rawValue(*verdict.status));
    }
    return gaveUp_ == GaveUp::interrupted ? interruptedCode() : kRoundTripFailed;
}

int WalletSession::resume() {
    say("Resuming the pending round trip of " + options_.bundleId + " at " + options_.baseURL +
        " as client " + options_.clientId);
    auto slot = OutcomeSlot::make(loop_, mainThread_);
    Kind resumed = Kind::login;
    AuthManager::shared().resumePendingRoundTrip(
        [&resumed, handler = untilDecided(slot->handler())](App2AppAuthType kind) {
            resumed = kind == App2AppAuthType::auth ? Kind::login : Kind::sign;
            return handler;
        });
    slot->startReturned();
    deadline_ = Clock::now() + std::chrono::seconds(options_.timeoutSeconds);
    const auto deadline = deadline_;
    reporter_.startWaiting("waiting for the wallet service", deadline);
    auto waited = wait([&] { return slot->done(); }, deadline);
    std::optional<OutcomeSlot::Outcome> outcome = slot->outcome();
    if (waited != Waited::done) {
        gaveUp_ = waited == Waited::interrupted ? GaveUp::interrupted
                  : undecided_                  ? GaveUp::walletTimedOut
                                                : GaveUp::serviceTimedOut;
        outcome = cancelled(slot);
    }
    reporter_.stopWaiting();
    json_["kind"] = resumed == Kind::login ? "login" : "sign";
    if (outcome && outcome->beforeReturn && !outcome->result.ok()) {
        // Refused before anything was sent: nothing pending, expired, held by another process.
        say("✗ nothing resumed: " + describeError(outcome->result.error()));
        reportCause("resume", outcome->result.error());
        json_["outcome"] = "nothing_resumed";
        json_["message"] = outcome->result.error().description();
        return kRoundTripFailed;
    }
    return finish(resumed, outcome);
}

int WalletSession::finishLogin(const OutcomeSlot::Outcome& outcome) {
    auto verdict = judge(outcome.result, gaveUp_, options_.timeoutSeconds);
    if (!verdict.confirmed()) {
        return failed("login", verdict);
    }
    const auto* value = resultValue(outcome.result.value());
    const auto* found = value ? std::get_if<TarloAuthToken>(value) : nullptr;
    if (found == nullptr) {
        return failed("login", Verdict{"failed", "the wallet service's answer is no token",
                                       std::nullopt, std::nullopt});
    }
    const auto& token = *found;
    show("✓ logged in: " + describeToken(token));
    json_["token"] = {{"token_type", token.tokenType()},
                      {"expires_in", token.expiresIn()},
                      {"access_token_fingerprint", fingerprint(token.accessToken())},
                      {"access_token_length", token.accessToken().size()}};
    if (options_.showToken) {
        show("access_token: " + token.accessToken());
        json_["token"]["access_token"] = token.accessToken();
    }
    auto account = OutcomeSlot::make(loop_, mainThread_);
    AuthManager::shared().requestUserInfo(account->handler());
    account->startReturned();
    // Bounded by the request's own timeout; this bound only guards against a lost answer.
    auto waited = wait([&] { return account->done(); }, Clock::now() + std::chrono::seconds(90));
    std::optional<OutcomeSlot::Outcome> read = account->outcome();
    if (waited != Waited::done) {
        gaveUp_ = waited == Waited::interrupted ? GaveUp::interrupted : GaveUp::serviceTimedOut;
        read = cancelled(account);
    }
    if (!read || !read->result.ok()) {
        auto why = read ? judge(read->result, gaveUp_, 90)
                        : Verdict{"failed", "the wallet service did not answer", std::nullopt,
                                  std::nullopt};
        if (why.outcome == "cancelled" && gaveUp_ == GaveUp::no) {
            why.words = "the account read was cancelled";
        }
        return keepAfterFailure(failed("reading the account", why));
    }
    show("✓ account: " + describeValue(read->result.value()));
    if (const auto* user = std::get_if<TarloUser>(resultValue(read->result.value()))) {
        json_["account"] = {
            {"userid", user->userId()}, {"address", user->address()}, {"sub", user->sub()}};
    }
    json_["outcome"] = "confirmed";
    return options_.remember.empty() ? kSuccess : finishRemembering();
}

std::string WalletSession::flushTokenStore() {
    // The completion runs on the store thread; the outcome reaches this thread through the loop.
    auto failure = std::make_shared<std::optional<std::optional<TokenStoreError>>>();
    AuthManager::shared().flushTokenStore(
        [loop = loop_, failure](std::optional<TokenStoreError> e) {
            loop->post([failure, e = std::move(e)] { failure->emplace(e); });
        });
    const int earlier = std::exchange(signal_, 0);
    // A keyring may wait for its user to unlock it.
    auto waited =
        wait([&] { return failure->has_value(); }, Clock::now() + std::chrono::seconds(120));
    if (signal_ == 0) {
        signal_ = earlier;
    }
    if (waited == Waited::interrupted) {
        gaveUp_ = GaveUp::interrupted;
        return "interrupted while the token store was written";
    }
    if (waited == Waited::timedOut) {
        return "the token store did not answer";
    }
    return **failure ? (**failure)->description() : std::string();
}

int WalletSession::keepAfterFailure(int code) {
    if (options_.remember.empty()) {
        return code;
    }
    const std::string why = flushTokenStore();
    if (!why.empty()) {
        say("✗ the login is not remembered: " + why);
    } else if (AuthManager::shared().isLoginIn()) {
        const auto where = AuthManager::shared().tokenStore()->description();
        say("   the login is remembered in " + where +
            " all the same: `tarlo whoami` shows it, `tarlo logout` forgets it");
        json_["remembered_in"] = where;
    }
    return gaveUp_ == GaveUp::interrupted ? interruptedCode() : code;
}

int WalletSession::finishRemembering() {
    const std::string why = flushTokenStore();
    if (!why.empty()) {
        say("✗ logged in, but not remembered: " + why);
        json_["outcome"] = "not_remembered";
        json_["message"] = why;
        return gaveUp_ == GaveUp::interrupted ? interruptedCode() : kRoundTripFailed;
    }
    const auto where = AuthManager::shared().tokenStore()->description();
    show("✓ remembered in " + where +
         ": `tarlo whoami` shows the login, `tarlo logout` forgets it");
    json_["remembered_in"] = where;
    return kSuccess;
}

int WalletSession::finishSign(const OutcomeSlot::Outcome& outcome) {
    auto verdict = judge(outcome.result, gaveUp_, options_.timeoutSeconds);
    if (!verdict.confirmed()) {
        return failed("signing", verdict);
    }
    const auto* value = resultValue(outcome.result.value());
    const auto* record = value ? std::get_if<AuthResultReponse>(value) : nullptr;
    if (record == nullptr) {
        return failed("signing", Verdict{"failed", "the wallet service's answer is no result",
                                         std::nullopt, std::nullopt});
    }
    const auto text = JSON::encoder().encode(*record).value_or("{}");
    show("✓ signed: " + describeResult(*record));
    show("result: " + text);
    json_["outcome"] = "confirmed";
    json_["result"] = nlohmann::ordered_json::parse(text, nullptr, false);
    return kSuccess;
}

}  // namespace

int runLogin(const WalletOptions& options) {
    blockStopSignals();
    WalletSession session(options, Kind::login);
    return session.run();
}

int runSign(const WalletOptions& options) {
    blockStopSignals();
    WalletSession session(options, Kind::sign);
    return session.run();
}

int runResume(const WalletOptions& options) {
    blockStopSignals();
    WalletSession session(options, Kind::resume);
    return session.run();
}

int runOpenURL(const std::string& address, const std::string& bundleId) {
    std::string bundle = bundleId;
    if (bundle.empty()) {
        // The redirect URI's host is the bundle identifier of the program that waits.
        auto url = platform::URL::make(address);
        if (!url || !url->host()) {
            throw UsageError(address + " is not an address with a host; give --bundle-id");
        }
        bundle = *url->host();
    }
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary(bundle, {}));
    auto outcome = desktop::forwardRedirect(address);
    if (!outcome) {
        writeLine(stderr, "tarlo open-url: " + outcome.error().message());
        return kRoundTripFailed;
    }
    switch (outcome.value()) {
        case desktop::ForwardOutcome::delivered:
            return kSuccess;
        case desktop::ForwardOutcome::ignored:
            // The waiting program refuses an address that is not its redirect URI, and one that
            // comes before the wallet was opened while it already holds an earlier one.
            writeLine(stderr, "tarlo open-url: the waiting tarlo did not take " +
                                  describeLink(address) +
                                  ": it is not its redirect URI, or an earlier address came "
                                  "before the wallet was opened");
            return kRoundTripFailed;
        case desktop::ForwardOutcome::noInstanceWaiting:
            break;
    }
    std::fprintf(stderr,
                 "tarlo open-url: no tarlo login or sign of %s waits for the wallet. If one was "
                 "closed while the wallet had it, `tarlo resume --base-url URL --client-id ID "
                 "--bundle-id %s` finishes that round trip.\n",
                 terminalSafe(bundle).c_str(), terminalSafe(bundle).c_str());
    return kRoundTripFailed;
}

}  // namespace tarlo::cli
