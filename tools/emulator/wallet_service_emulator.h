// An in-process emulator of the wallet service's REST API, served over real HTTP(S) on 127.0.0.1.
//
// It answers the way the wallet service does (registration of login and signing requests, their
// results, the OAuth code exchange and the account read), checks every request against the wire
// protocol, records what it received, and lets tests decide requests and inject faults. It does
// not use the tarlo library, so it checks what the library sends independently.
//
// Every member function is thread-safe and may be called while the server is serving.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarlo::emulator {

// What the user "does" in the wallet with a registered request.
enum class Decision {
    none,         // nothing yet: the result is "prepare"
    approve,      // login: a code is issued; signing: the signatures are returned
    reject,       // the result is "unknown"
    cancel,       // the result request answers 404 {"error":"canceled"}
    leavePending  // the wallet opened it but did not decide: the result is "pending"
};

// The four endpoints of the service, for faults.
enum class Endpoint { prepare, result, token, userinfo };

// Text names used by the control API ("none", "approve", "reject", "cancel", "pending") and
// ("prepare", "result", "token", "userinfo"). The parsers return nullopt for anything else.
std::string_view decisionName(Decision decision);
std::optional<Decision> decisionFromName(std::string_view name);
std::string_view endpointName(Endpoint endpoint);
std::optional<Endpoint> endpointFromName(std::string_view name);

struct TLSFiles {
    std::string certificateFile;  // PEM server certificate (chain)
    std::string privateKeyFile;   // PEM private key, unencrypted
};

struct EmulatorOptions {
    int port = 0;                            // 0: any free port
    std::optional<TLSFiles> tls{};           // set: serve HTTPS
    Decision autoDecision = Decision::none;  // given at once to every newly registered request
    double expiresIn = 600;            // "expires_in" of a registration; older requests answer 404
    double tokenExpiresIn = 3600;      // "expires_in" of an access token
    int keepAliveTimeoutSeconds = 30;  // how long an idle keep-alive connection is kept (on
                                       // Windows: one second, whatever this says)
    // How many registered requests, access tokens, recorded requests and violations are kept,
    // each; the oldest are forgotten first (a forgotten request's result answers 404 and its
    // unused code no longer exchanges). 0 keeps everything, as tests that read the records want.
    std::size_t historyLimit = 0;
};

// A misbehaviour of one endpoint. A fault that sets `status` or `body` replaces the answer: the
// request is recorded but not acted on (nothing is registered, no code is used). The other fields
// alone keep the normal answer and only change how it is delivered. Requests that break the
// protocol get their 400 answer without the fault.
struct Fault {
    std::optional<int> status{};               // sent instead of the normal status
    std::optional<std::string> body{};         // raw bytes sent instead of the normal body
    std::optional<std::string> contentType{};  // Content-Type sent instead of the normal one
    int delayMs = 0;  // wait before answering (cut short by stop() and by the client hanging up)
    bool closeMidBody = false;  // declare the full Content-Length, send half, close the connection
    std::optional<std::string> location{};  // a Location header, for 3xx statuses
    int times = -1;                         // how many answers it applies to; -1: all
};

// A request registered through the prepare endpoint.
struct RegisteredRequest {
    std::string requestId;
    std::string clientId;
    std::string type;                    // "auth" or "sign"
    std::optional<nlohmann::json> data;  // the "data" value as sent (object or string)
    Decision decision = Decision::none;
    std::optional<std::string> result;  // the "result" text once approved (code or signatures)
    bool codeIssued = false;            // a login's code was sent in a result answer
    bool codeUsed = false;              // ... and exchanged for a token
};

// A request as it arrived (control requests are not recorded).
struct RecordedRequest {
    std::string method;
    std::string path;       // raw path, without the query
    std::string query;      // raw text after '?', empty when there is none
    bool hasQuery = false;  // the target contained '?'
    std::vector<std::pair<std::string, std::string>> headers;  // sorted by name, case kept
    std::string body;
    std::string remoteAddress;
    int remotePort = 0;  // with remoteAddress, identifies the client's connection

    // The first value of a header (names compare case-insensitively).
    std::optional<std::string> header(std::string_view name) const;
};

// What the userinfo endpoint answers for a client's tokens.
struct UserInfo {
    std::string userid;
    std::string address;  // "0x" and 40 hex digits
    std::string sub;
};

class WalletServiceEmulator {
public:
    WalletServiceEmulator();
    ~WalletServiceEmulator();  // stops the server
    WalletServiceEmulator(const WalletServiceEmulator&) = delete;
    WalletServiceEmulator& operator=(const WalletServiceEmulator&) = delete;

    // Binds 127.0.0.1 and returns once the server accepts connections. False when it is already
    // running, the port cannot be bound or the TLS files cannot be loaded. Registered requests,
    // tokens, faults and records are kept across stop() and start(); the counts restart.
    bool start(EmulatorOptions options = {});
    // Closes the listening socket and every open connection, and waits for the server threads.
    // Returns quickly even while clients keep connections open. Idempotent.
    void stop();
    bool running() const;
    int port() const;             // 0 when not running
    std::string baseURL() const;  // "http://127.0.0.1:PORT" or "https://..."; empty when stopped

    // Decisions. decide() returns false for an unknown request id.
    bool decide(const std::string& requestId, Decision decision);
    void setAutoDecision(Decision decision);
    void setExpiresIn(double seconds);
    std::vector<RegisteredRequest> registeredRequests() const;  // in registration order
    std::optional<RegisteredRequest> lastRequest() const;
    std::optional<RegisteredRequest> request(const std::string& requestId) const;

    // Account data returned for the tokens of a client. Without it: defaultUserInfo(clientId).
    void setUserInfo(const std::string& clientId, UserInfo info);
    static UserInfo defaultUserInfo(const std::string& clientId);

    // Records. A request is recorded once it has taken its fault (if any): after waiting for a
    // request's record, the next request of that endpoint finds a one-time fault already spent.
    std::vector<RecordedRequest> recordedRequests() const;
    std::vector<std::string> violations() const;
    void clearRecords();  // forgets recorded requests and violations
    // TCP connections accepted since start().
    std::size_t connectionCount() const;
    // Requests whose client closed the connection while a fault's delay held their answer back
    // (the delay then ends at once), since the emulator was made.
    std::size_t hangUps() const;

    // Faults, replacing any fault already set for the endpoint.
    void setFault(Endpoint endpoint, Fault fault);
    void clearFaults();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarlo::emulator
