#include "wallet_command.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "cli_support.h"
#include "session_command.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/desktop/redirect_channel.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/notification_center.h"

namespace tarlo::cli {

namespace {

/// An address that reached the program, waiting to be handed to the manager.
struct ArrivedAddress {
    std::string text;
    std::string source;  // "standard input" or "tarlo open-url"
};

class WalletSession;

/// The platform's own application port (xdg-open), with what it opens shown and reported;
/// without `system` it opens nothing and only shows the addresses. Called by the library on
/// the main queue, which is this program's main loop.
class ShownApplication : public platform::Application {
public:
    ShownApplication(WalletSession& session, std::shared_ptr<platform::Application> system)
        : session_(session), system_(std::move(system)) {}
    bool canOpenURL(const platform::URL& url) override;
    void openURL(const platform::URL& url) override;

private:
    WalletSession& session_;
    std::shared_ptr<platform::Application> system_;
};

/// Reads addresses from standard input, and the stop signals, on its own thread; hands
/// everything to the main loop. The addresses of `tarlo open-url` arrive through the library's
/// redirect listener instead.
class InputThread {
public:
    InputThread(std::shared_ptr<MainLoop> loop, std::function<void(ArrivedAddress)> onAddress,
                std::function<void()> onInputEnd, std::function<void()> onSignal)
        : loop_(std::move(loop)),
          onAddress_(std::move(onAddress)),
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
        std::string pending;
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
                loop_->post(onSignal_);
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
                    if (!pending.empty()) {
                        hand(std::exchange(pending, {}));
                    }
                    loop_->post(onInputEnd_);
                    continue;
                }
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto end = pending.find('\n'); end != std::string::npos;
                     end = pending.find('\n')) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    hand(std::move(line));
                }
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
    std::function<void()> onInputEnd_;
    std::function<void()> onSignal_;
    int stop_ = -1;
    int signals_ = -1;
    std::thread thread_;
};

enum class Kind { login, sign, resume };

class WalletSession {
public:
    WalletSession(const WalletOptions& options, Kind kind)
        : options_(options), kind_(kind), console_(!options.debug && ::isatty(STDIN_FILENO) != 1) {}

    int run();
    bool canOpen(const platform::URL& url, bool can);
    void opened(const platform::URL& url);

private:
    void say(const std::string& text) { console_.line(text); }
    /// Hands the address to the manager (or keeps it until the wallet has been opened); gives
    /// whether it carried the redirect URI.
    bool deliver(const ArrivedAddress& address);
    void inputEnded();
    void giveUp(const std::string& why);
    std::optional<OutcomeSlot::Outcome> await(const std::shared_ptr<OutcomeSlot>& slot,
                                              Clock::time_point deadline);
    int finishLogin(const OutcomeSlot::Outcome& outcome);
    int finishSign(const OutcomeSlot::Outcome& outcome);
    int finishRemembering();
    /// `tarlo resume`: the round trip comes from the journal instead of the wallet.
    int resume();

    WalletOptions options_;
    Kind kind_;
    std::shared_ptr<MainLoop> loop_ = std::make_shared<MainLoop>();
    std::thread::id mainThread_ = std::this_thread::get_id();
    Console console_;
    std::unique_ptr<desktop::RedirectListener> listener_;
    bool walletOpened_ = false;
    bool interrupted_ = false;           // SIGINT or SIGTERM arrived
    bool cutOff_ = false;                // nothing can bring the redirect back any more
    std::vector<ArrivedAddress> early_;  // arrived before the wallet was opened
};

bool ShownApplication::canOpenURL(const platform::URL& url) {
    return session_.canOpen(url, system_ == nullptr || system_->canOpenURL(url));
}

void ShownApplication::openURL(const platform::URL& url) {
    session_.opened(url);
    if (system_ != nullptr) {
        system_->openURL(url);
    }
}

bool WalletSession::canOpen(const platform::URL& url, bool can) {
    if (!can && url.scheme() == "tarlo-wallet") {
        say("   no application handles tarlo-wallet: addresses here; the library opens the "
            "wallet's install page instead");
    }
    return can;
}

void WalletSession::opened(const platform::URL& url) {
    say((options_.noOpen ? "   open this address in the wallet: " : "   opening ") +
        url.absoluteString());
    if (walletOpened_) {
        return;
    }
    walletOpened_ = true;
    say("   waiting for the wallet to send you back to " + AuthManager::makeRedirectURI() +
        ": paste the address it opens here, or let the desktop run `tarlo open-url URL`; "
        "Ctrl-C gives up");
    console_.startWaiting("waiting for the wallet");
    auto early = std::move(early_);
    early_.clear();
    for (const auto& address : early) {
        deliver(address);
    }
}

bool WalletSession::deliver(const ArrivedAddress& address) {
    if (!walletOpened_) {
        early_.push_back(address);  // handed over once the wallet has been opened
        return true;
    }
    auto url = platform::URL::make(address.text);
    bool accepted = url && AuthManager::shared().application(nullptr, *url);
    if (accepted) {
        console_.stopWaiting();
        say("   " + address.source + ": " + address.text + " → the round trip goes on");
    } else {
        say("   " + address.source + ": " + address.text + " is not the redirect URI " +
            AuthManager::makeRedirectURI() + "; ignored");
    }
    return accepted;
}

void WalletSession::inputEnded() {
    if (listener_ == nullptr) {
        // Standard input is closed or empty and `tarlo open-url` cannot reach this program.
        cutOff_ = true;
    }
}

void WalletSession::giveUp(const std::string& why) {
    console_.stopWaiting();
    say("   " + why + ": back in the host without the wallet's answer (became active)");
    platform::NotificationCenter::defaultCenter().post(
        platform::applicationDidBecomeActiveNotification);
}

std::optional<OutcomeSlot::Outcome> WalletSession::await(const std::shared_ptr<OutcomeSlot>& slot,
                                                         Clock::time_point deadline) {
    auto tick = [&] { console_.tick(); };
    if (loop_->run([&] { return slot->done() || interrupted_ || cutOff_; }, deadline, tick) &&
        slot->done()) {
        return slot->outcome();
    }
    // Only a round trip that waits for the wallet learns that the user came back: give the
    // registration a moment to open the wallet first.
    loop_->run([&] { return slot->done() || walletOpened_; },
               Clock::now() + std::chrono::seconds(10), tick);
    if (slot->done()) {
        return slot->outcome();
    }
    giveUp(interrupted_ ? "interrupted"
           : cutOff_    ? "standard input is closed and `tarlo open-url` cannot reach this program"
                        : "no answer within " + std::to_string(options_.timeoutSeconds) + " s");
    if (loop_->run([&] { return slot->done(); }, Clock::now() + std::chrono::seconds(3), tick)) {
        return slot->outcome();
    }
    return std::nullopt;
}

int WalletSession::run() {
    auto base = platform::URL::make(options_.baseURL);
    if (!base || (base->scheme() != "http" && base->scheme() != "https")) {
        throw UsageError("--base-url " + options_.baseURL + ": expected an http or https address");
    }
    if (options_.clientId.empty() || options_.bundleId.empty()) {
        throw UsageError("--client-id and --bundle-id must not be empty");
    }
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
    app.configure(TarloConfigure(options_.clientId, 2, options_.baseURL, std::nullopt));
    app.setEnableDebug(options_.debug);
    if (!options_.remember.empty()) {
        auto store = storeNamed(options_.remember);
        if (store->isPlaintext()) {
            std::fprintf(stderr, "%s\n", plaintextWarning(*store).c_str());
        }
        AuthManager::shared().setTokenStore(std::move(store));
    }

    MainQueueOnLoop mainQueue(loop_);
    if (kind_ == Kind::resume) {
        int code = resume();
        app.setEnableDebug(false);
        return code;
    }
    // The round trip is kept in the journal while the wallet has it, so that `tarlo resume`
    // finishes it should this program be closed meanwhile.
    AuthManager::shared().setPendingJournal(!options_.noJournal);
    auto listening = desktop::RedirectListener::start([this](const platform::URL& url) {
        return deliver(ArrivedAddress{url.absoluteString(), "tarlo open-url"});
    });
    if (listening) {
        listener_ = std::move(listening.value());
    } else {
        say("   `tarlo open-url` cannot reach this program (" + listening.error().message() +
            "); paste the address on standard input");
    }
    platform::Application::setShared(std::make_shared<ShownApplication>(
        *this, options_.noOpen ? nullptr : platform::Application::shared()));
    std::optional<int> exitCode;
    {
        InputThread input(
            loop_, [this](const ArrivedAddress& address) { deliver(address); },
            [this] { inputEnded(); }, [this] { interrupted_ = true; });

        auto slot = OutcomeSlot::make(loop_, mainThread_);
        if (kind_ == Kind::login) {
            say("Login at " + options_.baseURL + " as client " + options_.clientId);
            AuthManager::shared().logIn(slot->handler());
        } else {
            say("Signing \"" + options_.query + "\" at " + options_.baseURL + " as client " +
                options_.clientId);
            AuthManager::shared().sign(options_.query, slot->handler());
        }
        slot->startReturned();
        auto outcome = await(slot, Clock::now() + std::chrono::seconds(options_.timeoutSeconds));
        console_.stopWaiting();
        if (!outcome) {
            say("✗ no outcome: the wallet service did not answer");
            exitCode = kRoundTripFailed;
        } else {
            exitCode = kind_ == Kind::login ? finishLogin(*outcome) : finishSign(*outcome);
        }
    }
    listener_.reset();
    platform::Application::setShared(nullptr);
    app.setEnableDebug(false);
    return *exitCode;
}

int WalletSession::resume() {
    say("Resuming the pending round trip of " + options_.bundleId + " at " + options_.baseURL +
        " as client " + options_.clientId);
    auto slot = OutcomeSlot::make(loop_, mainThread_);
    Kind resumed = Kind::login;
    AuthManager::shared().resumePendingRoundTrip(
        [&resumed, handler = slot->handler()](App2AppAuthType kind) {
            resumed = kind == App2AppAuthType::auth ? Kind::login : Kind::sign;
            return handler;
        });
    slot->startReturned();
    if (!loop_->run([&] { return slot->done(); },
                    Clock::now() + std::chrono::seconds(options_.timeoutSeconds), {})) {
        say("✗ no outcome: the wallet service did not answer");
        return kRoundTripFailed;
    }
    const auto& outcome = *slot->outcome();
    if (outcome.beforeReturn && !outcome.result.ok()) {
        // Refused before anything was sent: nothing pending, expired, held by another process.
        say("✗ nothing resumed: " + describeError(outcome.result.error()));
        reportCause("resume", outcome.result.error());
        return kRoundTripFailed;
    }
    return resumed == Kind::login ? finishLogin(outcome) : finishSign(outcome);
}

int WalletSession::finishLogin(const OutcomeSlot::Outcome& outcome) {
    if (!outcome.result.ok()) {
        say("✗ login failed: " + describeError(outcome.result.error()));
        reportCause("login", outcome.result.error());
        return kRoundTripFailed;
    }
    const auto* value = resultValue(outcome.result.value());
    const auto* token = value ? std::get_if<TarloAuthToken>(value) : nullptr;
    if (token == nullptr) {
        say("✗ the wallet service did not confirm the login: " +
            describeValue(outcome.result.value()));
        return kRoundTripFailed;
    }
    say("✓ logged in: " + describeToken(*token));
    if (options_.showToken) {
        say("access_token: " + token->accessToken());
    }
    auto account = OutcomeSlot::make(loop_, mainThread_);
    AuthManager::shared().requestUserInfo(account->handler());
    account->startReturned();
    if (!loop_->run([&] { return account->done(); }, Clock::now() + std::chrono::seconds(60), {})) {
        say("✗ the account was not read: the wallet service did not answer");
        return kRoundTripFailed;
    }
    const auto& result = account->outcome()->result;
    if (!result.ok()) {
        say("✗ the account was not read: " + describeError(result.error()));
        reportCause("login", result.error());
        return kRoundTripFailed;
    }
    say("✓ account: " + describeValue(result.value()));
    return options_.remember.empty() ? kSuccess : finishRemembering();
}

int WalletSession::finishRemembering() {
    // The completion runs on the store thread; the outcome reaches this thread through the loop.
    auto failure = std::make_shared<std::optional<std::optional<TokenStoreError>>>();
    AuthManager::shared().flushTokenStore(
        [loop = loop_, failure](std::optional<TokenStoreError> e) {
            loop->post([failure, e = std::move(e)] { failure->emplace(e); });
        });
    // A keyring may wait for its user to unlock it.
    if (!loop_->run([&] { return failure->has_value(); }, Clock::now() + std::chrono::seconds(120),
                    {})) {
        say("✗ logged in, but not remembered: the token store did not answer");
        return kRoundTripFailed;
    }
    if (**failure) {
        say("✗ logged in, but not remembered: " + (**failure)->description());
        return kRoundTripFailed;
    }
    say("✓ remembered in " + AuthManager::shared().tokenStore()->description() +
        ": `tarlo whoami` shows the login, `tarlo logout` forgets it");
    return kSuccess;
}

int WalletSession::finishSign(const OutcomeSlot::Outcome& outcome) {
    if (!outcome.result.ok()) {
        say("✗ signing failed: " + describeError(outcome.result.error()));
        reportCause("sign", outcome.result.error());
        return kRoundTripFailed;
    }
    const auto* value = resultValue(outcome.result.value());
    const auto* record = value ? std::get_if<AuthResultReponse>(value) : nullptr;
    if (record == nullptr || record->status() != AuthResultStatus::confirm) {
        say("✗ the wallet did not sign: " + describeValue(outcome.result.value()));
        return kRoundTripFailed;
    }
    say("✓ signed: " + describeResult(*record));
    say("result: " + JSON::encoder().encode(*record).value_or("{}"));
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
        std::fprintf(stderr, "tarlo open-url: %s\n", outcome.error().message().c_str());
        return kRoundTripFailed;
    }
    switch (outcome.value()) {
        case desktop::ForwardOutcome::delivered:
            return kSuccess;
        case desktop::ForwardOutcome::ignored:
            std::fprintf(stderr,
                         "tarlo open-url: %s is not the redirect URI the waiting tarlo expects\n",
                         terminalSafe(address).c_str());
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
