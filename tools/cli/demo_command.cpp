/*
 * Runs a complete login, account read and two signings inside this process against two emulators:
 * a wallet service over loopback HTTP and a wallet app that receives the deep links. The program's
 * MainLoop is installed as the library's main queue. Each step is a roundTrip that runs the loop
 * until its OutcomeSlot holds a result or the step times out. When the library opens the wallet,
 * NarratedWallet calls walletOpened, which later lets the app emulator decide and send the user
 * back. The return handler posts userReturns to the loop, which hands the URL to
 * AuthManager::application and so resumes the pending operation.
 */
#include "demo_command.h"

#include <regex>

#include "cli_support.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/config/version.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/sign/hash_form_v1.h"
#include "tarlo/sign/jwt.h"
#include "wallet_app_emulator.h"

namespace tarlo::cli {

namespace {

using emulator::Decision;

constexpr const char* kClientId = "demo.tarlo.app";
constexpr const char* kBundleId = "com.example.demo";
constexpr const char* kSigningKey = "demo-signing-key";
// Used by signItems only when no current user address is known.
constexpr const char* kFallbackAddress = "0x6b175474e89094c44da98b954eedeac495271d0f";
constexpr const char* kQuery = "Pay 12.50 EUR to Example Shop, order 1042";

// A none decision, and any value not listed, is narrated as "does nothing with".
std::string decisionWords(Decision decision) {
    switch (decision) {
        case Decision::approve:
            return "approves";
        case Decision::reject:
            return "rejects";
        case Decision::cancel:
            return "cancels";
        case Decision::leavePending:
            return "leaves undecided (pending)";
        case Decision::none:
            break;
    }
    return "does nothing with";
}

/// A request as the wallet service emulator received it, with its secrets hidden.
std::string describeRequest(const emulator::RecordedRequest& request) {
    static const std::regex secret(
        R"re("(code|access_token|refresh_token|client_secret)"(\s*:\s*)"[^"]+")re");
    std::string text = request.method + " " + request.path;
    if (request.hasQuery) {
        text += "?" + request.query;
    }
    if (auto authorization = request.header("Authorization")) {
        text += authorization->rfind("Bearer ", 0) == 0 ? "  Authorization: Bearer <redacted>"
                                                        : "  Authorization: <redacted>";
    }
    if (!request.body.empty()) {
        text += "  " + std::regex_replace(request.body, secret, "\"$1\"$2\"<redacted>\"");
    }
    return text;
}

/// The address with every long query item cut short.
std::string displayURL(const platform::URL& url) {
    const std::string& text = url.absoluteString();
    auto question = text.find('?');
    if (question == std::string::npos) {
        return text;
    }
    std::string shown = text.substr(0, question + 1);
    std::string query = text.substr(question + 1);
    std::size_t start = 0;
    // `<=` lets an empty item after a trailing '&' through, so "a=1&" is shown as "a=1&". Each
    // item is cut to 64 bytes.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) {
            end = query.size();
        }
        if (start > 0) {
            shown += "&";
        }
        shown += shorten(std::string_view(query).substr(start, end - start), 64);
        start = end + 1;
    }
    return shown;
}

class Demo;

/// The application port during the demo: the wallet app emulator, narrated. Called by the
/// library on the main queue, which is the program's main loop.
class NarratedWallet : public platform::Application {
public:
    NarratedWallet(Demo& demo, std::shared_ptr<emulator::WalletAppEmulator> wallet)
        : demo_(demo), wallet_(std::move(wallet)) {}
    bool canOpenURL(const platform::URL& url) override { return wallet_->canOpenURL(url); }
    void openURL(const platform::URL& url) override;

private:
    Demo& demo_;
    std::shared_ptr<emulator::WalletAppEmulator> wallet_;
};

// service_ is declared before walletApp_, so it is already constructed when the initializer list
// passes it to the app emulator. console_ animates only without --debug, so the spinner is never
// drawn between the library's trace lines.
class Demo {
public:
    explicit Demo(const DemoOptions& options)
        : options_(options),
          console_(!options.debug),
          walletApp_(std::make_shared<emulator::WalletAppEmulator>(service_)) {}

    int run();
    void walletOpened(const platform::URL& url);

private:
    bool setUp();
    void tearDown();
    void say(const std::string& text) { console_.line(text); }
    void section(const std::string& text) {
        say("");
        say(text);
    }
    void printNewRequests();
    void userReturns(const std::optional<platform::URL>& url);
    /// Starts an operation and runs the main loop until its completion ran (bounded).
    std::optional<OutcomeSlot::Outcome> roundTrip(
        const std::string& call, const std::function<void(CompletionHandler)>& start);
    void printOutcome(const std::string& call, const OutcomeSlot::Outcome& outcome);
    static std::optional<AuthResultReponse> signResult(const OutcomeSlot::Outcome& outcome);

    bool login();
    bool account();
    bool signQuery();
    bool signItems();

    DemoOptions options_;
    std::shared_ptr<MainLoop> loop_ = std::make_shared<MainLoop>();
    // Captured at construction, so the Demo must be built on the thread that later runs the loop.
    std::thread::id mainThread_ = std::this_thread::get_id();
    Console console_;
    emulator::WalletServiceEmulator service_;
    std::shared_ptr<emulator::WalletAppEmulator> walletApp_;
    // Engaged in setUp and reset in tearDown, which installs the loop as the library's main queue
    // and removes it again.
    std::optional<MainQueueOnLoop> mainQueue_;
    // Index of the first recorded request not yet printed, so each request is printed once.
    std::size_t printedRequests_ = 0;
    bool problem_ = false;  // the emulators saw something wrong
};

void NarratedWallet::openURL(const platform::URL& url) {
    // Only the wallet scheme starts the narrated round trip; other addresses go straight to the
    // emulator.
    if (url.scheme() != "tarlo-wallet") {
        wallet_->openURL(url);  // the install page: recorded, nothing more
        return;
    }
    demo_.walletOpened(url);
}

bool Demo::setUp() {
    if (!service_.start({.autoDecision = Decision::none})) {
        std::fprintf(stderr, "tarlo demo: the wallet service emulator could not start\n");
        return false;
    }
    // The service decides nothing by itself; the app emulator applies the chosen decision and
    // sends the user back through the redirect.
    walletApp_->setDecision(options_.decision);
    walletApp_->setUserReturn(emulator::UserReturn::throughRedirect);
    walletApp_->setReturnHandler([loop = loop_, this](std::optional<platform::URL> url) {
        // The desktop delivers the wallet's open-URL event to the host's main thread.
        loop->post([this, url] { userReturns(url); });
    });
    // The main queue and the application port are installed before configure, so every main-queue
    // task from the library already lands on loop_.
    mainQueue_.emplace(loop_);
    platform::Application::setShared(std::make_shared<NarratedWallet>(*this, walletApp_));
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary(kBundleId, {}));
    auto& app = TarloApp::shared();
    app.configure(TarloConfigure(kClientId, 2, service_.baseURL(), std::nullopt));
    app.setJwtSigningKey(std::string(kSigningKey));
    app.setEnableDebug(options_.debug);
    // Every run starts logged out.
    AuthManager::shared().logOut();
    return true;
}

// Order matters. The return handler and application port are removed first, so nothing posts to
// the loop or calls back into this Demo. Then the executor is removed, and the pending tasks,
// which capture `this`, are discarded before the service stops. This also runs after a failed
// setUp.
void Demo::tearDown() {
    console_.stopWaiting();
    walletApp_->setReturnHandler({});
    platform::Application::setShared(nullptr);
    mainQueue_.reset();
    loop_->discard();
    TarloApp::shared().setEnableDebug(false);
    service_.stop();
}

void Demo::printNewRequests() {
    if (options_.debug) {
        // In debug mode the recorded requests are never printed, and printedRequests_ stays 0.
        return;  // the library's trace shows every request and answer
    }
    auto requests = service_.recordedRequests();
    for (; printedRequests_ < requests.size(); ++printedRequests_) {
        say("   → " + describeRequest(requests[printedRequests_]));
    }
}

// Reached from NarratedWallet::openURL on the main queue. The spinner runs for walletDelayMs; then
// a loop task narrates the decision and hands the URL to the app emulator, whose return handler
// later leads to userReturns.
void Demo::walletOpened(const platform::URL& url) {
    printNewRequests();
    say("   the library opens the wallet on " + currentThreadName(mainThread_) + ": " +
        displayURL(url));
    console_.startWaiting("waiting for the wallet");
    loop_->postAfter(std::chrono::milliseconds(options_.walletDelayMs), [this, url] {
        console_.stopWaiting();
        say("   wallet: the user " + decisionWords(options_.decision) + " the request");
        walletApp_->openURL(url);  // decides at the wallet service, then sends the user back
    });
}

void Demo::userReturns(const std::optional<platform::URL>& url) {
    if (!url) {
        return;  // the demo's user always returns through the redirect URI
    }
    say("   wallet: sends the user back to " + displayURL(*url));
    // Plays the host's open-URL handler: the library resumes the waiting operation and reports
    // whether it took the URL.
    bool resumed = AuthManager::shared().application(nullptr, *url);
    say(std::string("   host: forwards the open-URL event on the main thread: "
                    "AuthManager::application → ") +
        (resumed ? "true" : "false"));
}

std::optional<OutcomeSlot::Outcome> Demo::roundTrip(
    const std::string& call, const std::function<void(CompletionHandler)>& start) {
    // startReturned() runs only after start() has returned, so a completion that runs inside
    // start() is marked beforeReturn. The loop then runs until the slot is done or
    // stepTimeoutSeconds pass, and each pass prints new requests and advances the spinner. On a
    // timeout nullopt is returned; a failed result still counts as an outcome.
    auto slot = OutcomeSlot::make(loop_, mainThread_);
    start(slot->handler());
    slot->startReturned();
    auto deadline = Clock::now() + std::chrono::seconds(options_.stepTimeoutSeconds);
    bool finished = loop_->run([&] { return slot->done(); }, deadline,
                               [&] {
                                   printNewRequests();
                                   console_.tick();
                               });
    console_.stopWaiting();
    printNewRequests();
    if (!finished) {
        say("   ✗ no outcome within " + std::to_string(options_.stepTimeoutSeconds) + " s");
        return std::nullopt;
    }
    printOutcome(call, *slot->outcome());
    return slot->outcome();
}

void Demo::printOutcome(const std::string& call, const OutcomeSlot::Outcome& outcome) {
    std::string where = "   ← completion on " + outcome.thread;
    if (outcome.beforeReturn) {
        where += ", before " + call + " returned";
    }
    if (outcome.result.ok()) {
        say(where + ": " + describeValue(outcome.result.value()));
    } else {
        say(where + ": failed with " + describeError(outcome.result.error()));
        reportCause("demo", outcome.result.error());
    }
}

// Yields a value only for a successful result that holds an AuthResultReponse; failures and other
// values give nullopt.
std::optional<AuthResultReponse> Demo::signResult(const OutcomeSlot::Outcome& outcome) {
    if (!outcome.result.ok()) {
        return std::nullopt;
    }
    const auto* value = resultValue(outcome.result.value());
    const auto* record = value ? std::get_if<AuthResultReponse>(value) : nullptr;
    return record ? std::optional<AuthResultReponse>(*record) : std::nullopt;
}

bool Demo::login() {
    section("[1/4] Login: AuthManager::shared().logIn(completion)");
    auto outcome = roundTrip("logIn", [](CompletionHandler completion) {
        AuthManager::shared().logIn(std::move(completion));
    });
    bool loggedIn = AuthManager::shared().isLoginIn();
    say(std::string("   isLoginIn() → ") + (loggedIn ? "true" : "false"));
    // A failed outcome still makes `outcome` true, so success also needs isLoginIn().
    return outcome && loggedIn;
}

bool Demo::account() {
    section("[2/4] Account: AuthManager::shared().requestUserInfo(completion)");
    auto outcome = roundTrip("requestUserInfo", [](CompletionHandler completion) {
        AuthManager::shared().requestUserInfo(std::move(completion));
    });
    auto address = AuthManager::shared().getCurrentUserAddress();
    say("   getCurrentUserAddress() → " + address.value_or("(none)"));
    // Succeeds only with a successful completion and a known address afterwards.
    return outcome && outcome->result.ok() && address;
}

bool Demo::signQuery() {
    section(std::string("[3/4] Signing a query: AuthManager::shared().sign(\"") + kQuery +
            "\", completion)");
    auto outcome = roundTrip("sign", [](CompletionHandler completion) {
        AuthManager::shared().sign(kQuery, std::move(completion));
    });
    auto record = outcome ? signResult(*outcome) : std::nullopt;
    // Only a confirm status counts: a rejected, cancelled or pending answer makes this step fail.
    return record && record->status() == AuthResultStatus::confirm;
}

bool Demo::signItems() {
    std::string address = AuthManager::shared().getCurrentUserAddress().value_or(kFallbackAddress);
    std::vector<std::shared_ptr<HashData>> items = {
        HashData::makeAuth("Sign in to demo.tarlo.app, nonce 7f3a9c",
                           Memo::make("Sign-in to the demo", "blue")),
        HashData::makeTransaction("0xf86c0a8502540be400825208944bbeeb066ed09b7aed07bf39eee0460dfa26"
                                  "1520880de0b6b3a7640000"),
        HashData::makeMessage({MessageData::make("string", "Example Shop", "merchant"),
                               MessageData::make("amount", "12.50 EUR", "total")},
                              Memo::make("Order 1042", "green")),
    };
    section("[4/4] Signing items: AuthManager::shared().sign(address, items, completion)");
    say("   items: auth with a memo, a transaction, a structured message with a memo; address " +
        address);
    auto form = HashFormV1::make(address, items);
    if (!form.ok()) {
        say("   ✗ the sign form cannot be built: " + describeError(form.error()));
        reportCause("demo", form.error());
        return false;
    }
    // A failed encode prints an empty form.
    auto formJSON = JSON::encoder().encode(form.value()).value_or("");
    // Signed with the same key set in setUp, so this token should equal what the library puts in
    // the wallet's deep link.
    auto token = JWTUtils::makeJWT(kSigningKey, form.value());
    auto decoded = decodeJWT(token);
    say("   sign form (HashFormV1): " + formJSON);
    say("   JWT (HS256, key \"" + std::string(kSigningKey) + "\"): " + shorten(token, 48));
    if (decoded) {
        say("   JWT header:  " + decoded->header);
        say("   JWT payload: " + decoded->payload);
    }

    // Counting links before the call ensures only a link opened by this step is compared, namely
    // the last one.
    auto linksBefore = walletApp_->deepLinks().size();
    auto outcome = roundTrip("sign", [&](CompletionHandler completion) {
        AuthManager::shared().sign(address, items, std::move(completion));
    });
    auto links = walletApp_->deepLinks();
    if (links.size() > linksBefore) {
        bool same = links.back().item("query") == token;
        say(same ? "   the wallet received exactly this JWT as the deep link's query item"
                 : "   ✗ the wallet received another token than JWTUtils::makeJWT makes");
        problem_ = problem_ || !same;
    }
    auto record = outcome ? signResult(*outcome) : std::nullopt;
    return record && record->status() == AuthResultStatus::confirm;
}

int Demo::run() {
    if (!setUp()) {
        tearDown();
        return kRoundTripFailed;
    }
    say(std::string("tarlo ") + TARLO_SDK_VERSION +
        " demo: a login, the account and two signings through the wallet, in this process");
    say("   wallet service emulator: " + service_.baseURL() + " (a real HTTP server on loopback)");
    say("   wallet app emulator: receives the deep links; the user " +
        decisionWords(options_.decision) + " every request and is sent back");
    say(std::string("   host: client id ") + kClientId + ", bundle id " + kBundleId +
        ", redirect URI " + AuthManager::makeRedirectURI());
    say(std::string(
            "   main thread: this program's main loop, installed as the library's main queue; "
            "debug trace ") +
        (options_.debug ? "on (secrets redacted)" : "off (--debug)"));

    // All four steps always run, even after an earlier one fails; each result is kept for the
    // summary.
    bool loggedIn = login();
    bool accountRead = account();
    bool queried = signQuery();
    bool signedItems = signItems();

    for (const auto& violation : service_.violations()) {
        say("✗ wallet service emulator: " + violation);
        problem_ = true;
    }
    for (const auto& violation : walletApp_->violations()) {
        say("✗ wallet app emulator: " + violation);
        problem_ = true;
    }
    // Emulator violations are read before tearDown stops the service.
    tearDown();

    say("");
    if (loggedIn && accountRead && queried && signedItems && !problem_) {
        say("Done: logged in, account read, the query and the items signed.");
        return kSuccess;
    }
    // The explanation follows the chosen decision; approve or none falls back to the generic text.
    std::string how = "something went wrong (see above)";
    if (options_.decision == Decision::reject) {
        how = "the wallet's user rejected every request";
    } else if (options_.decision == Decision::cancel) {
        how = "the wallet's user cancelled every request";
    } else if (options_.decision == Decision::leavePending) {
        how = "the wallet's user left every request pending";
    }
    say("Finished without a complete login and signings: " + how + ".");
    return kRoundTripFailed;
}

}  // namespace

// Each call builds a fresh Demo; its setUp and tearDown install and remove the emulators, the main
// queue and the library's configuration.
int runDemo(const DemoOptions& options) {
    Demo demo(options);
    return demo.run();
}

}  // namespace tarlo::cli
