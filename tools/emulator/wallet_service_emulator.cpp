#include "wallet_service_emulator.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "connection_threads.h"
#include "httplib_config.h"

namespace tarlo::emulator {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kApiPrefix = "/api/v2/";
constexpr std::string_view kControlPrefix = "/control/";

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

std::vector<unsigned char> randomBytes(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) {
        std::abort();  // no randomness: nothing sensible can be issued
    }
    return bytes;
}

std::string randomHex(std::size_t bytes) {
    const auto random = randomBytes(bytes);
    return hex(random.data(), random.size());
}

// Random text of URL-safe base64 characters, for codes and tokens.
std::string randomToken(std::size_t bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto random = randomBytes(bytes);
    std::string text;
    for (unsigned char byte : random) {
        text.push_back(kAlphabet[byte & 0x3f]);
    }
    return text;
}

std::string digestHex(const EVP_MD* digest, std::string_view input) {
    unsigned char output[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), output, &length, digest, nullptr) != 1) {
        std::abort();
    }
    return hex(output, length);
}

std::string dumpJson(const OrderedJson& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON number, written without a fraction when it has none.
OrderedJson seconds(double value) {
    if (std::floor(value) == value && std::fabs(value) < 1e15) {
        return static_cast<long long>(value);
    }
    return value;
}

OrderedJson errorBody(std::string_view error) {
    return OrderedJson{{"error", error}};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        decoded.push_back(
            static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    return decoded;
}

struct Answer {
    int status = 200;
    std::string body;
    std::string contentType{kJsonContentType};
    std::vector<std::pair<std::string, std::string>> headers;
    bool closeConnection = false;
};

Answer jsonAnswer(int status, const OrderedJson& body) {
    Answer answer;
    answer.status = status;
    answer.body = dumpJson(body);
    return answer;
}

// Writes an answer. With `closeMidBody`, the full length is declared but only half the body is
// sent before the connection is closed. Bodies go through a content provider with a known
// length, so httplib sends them byte for byte (it compresses only plain bodies).
void send(const Answer& answer, bool closeMidBody, httplib::Response& response) {
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
        response.set_header(name, value);
    }
    if (answer.closeConnection) {
        response.set_header("Connection", "close");
    }
    auto body = std::make_shared<const std::string>(answer.body);
    std::size_t declared = body->size();
    std::size_t sent = body->size();
    if (closeMidBody) {
        declared = body->size() >= 2 ? body->size() : body->size() + 1;
        sent = body->size() >= 2 ? body->size() / 2 : body->size();
    }
    if (declared == 0) {
        if (!answer.contentType.empty()) {
            response.set_header("Content-Type", answer.contentType);
        }
        return;
    }
    response.set_content_provider(
        declared, answer.contentType,
        [body, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= sent) {
                return false;  // ends the answer early: httplib closes the connection
            }
            return sink.write(body->data() + offset, std::min(length, sent - offset));
        });
}

struct Target {
    std::string path;
    std::string query;
    bool hasQuery = false;
};

Target splitTarget(const std::string& target) {
    Target split;
    const auto mark = target.find('?');
    split.path = target.substr(0, mark);
    if (mark != std::string::npos) {
        split.hasQuery = true;
        split.query = target.substr(mark + 1);
    }
    return split;
}

bool hasBodyHeaders(const httplib::Request& request) {
    return (request.has_header("Content-Length") &&
            request.get_header_value("Content-Length") != "0") ||
           request.has_header("Transfer-Encoding");
}

bool isAddressHeader(const std::string& name) {
    // httplib adds the connection's addresses to the request headers.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

std::optional<Endpoint> endpointForPath(std::string_view path) {
    if (path == "/api/v2/a2a/prepare")
        return Endpoint::prepare;
    if (path == "/api/v2/a2a/result")
        return Endpoint::result;
    if (path == "/api/v2/oauth/token")
        return Endpoint::token;
    if (path == "/api/v2/oauth/userinfo")
        return Endpoint::userinfo;
    return std::nullopt;
}

std::string_view methodFor(Endpoint endpoint) {
    return endpoint == Endpoint::prepare || endpoint == Endpoint::token ? "POST" : "GET";
}

// A service request that follows the protocol, ready to be acted on.
struct ServiceCall {
    Endpoint endpoint = Endpoint::prepare;
    std::string clientId;
    std::string type;                          // prepare
    std::optional<Json> data;                  // prepare
    std::string requestId;                     // result
    std::string code;                          // token
    std::optional<std::string> authorization;  // userinfo
};

// Checks that `body` is a JSON object with exactly the keys in `required` and `optional`.
std::string checkBodyKeys(const std::string& body, std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional, Json* parsed) {
    *parsed = Json::parse(body, nullptr, false);
    if (parsed->is_discarded() || !parsed->is_object()) {
        return "the body is not a JSON object";
    }
    for (const auto& [key, value] : parsed->items()) {
        const auto known = [&](std::string_view name) { return name == key; };
        if (std::none_of(required.begin(), required.end(), known) &&
            std::none_of(optional.begin(), optional.end(), known)) {
            return "unexpected key \"" + key + "\" in the body";
        }
    }
    for (std::string_view key : required) {
        if (!parsed->contains(key)) {
            return "missing key \"" + std::string(key) + "\" in the body";
        }
    }
    return {};
}

std::string requireString(const Json& body, std::string_view key, std::string* out) {
    const auto& value = body.at(std::string(key));
    if (!value.is_string()) {
        return "\"" + std::string(key) + "\" must be a string";
    }
    *out = value.get<std::string>();
    return {};
}

std::string checkPrepare(const std::string& body, ServiceCall* call) {
    Json parsed;
    if (auto error = checkBodyKeys(body, {"client_id", "type"}, {"data"}, &parsed);
        !error.empty()) {
        return error;
    }
    if (auto error = requireString(parsed, "client_id", &call->clientId); !error.empty()) {
        return error;
    }
    if (call->clientId.empty()) {
        return "\"client_id\" is empty";
    }
    if (auto error = requireString(parsed, "type", &call->type); !error.empty()) {
        return error;
    }
    if (call->type != "auth" && call->type != "sign") {
        return "\"type\" must be \"auth\" or \"sign\", not \"" + call->type + "\"";
    }
    if (parsed.contains("data")) {
        const auto& data = parsed.at("data");
        if (!data.is_object() && !data.is_string()) {
            return "\"data\" must be an object or a string";
        }
        call->data = data;
    }
    return {};
}

std::string checkToken(const std::string& body, ServiceCall* call) {
    Json parsed;
    if (auto error =
            checkBodyKeys(body, {"client_id", "client_secret", "code", "grant_type"}, {}, &parsed);
        !error.empty()) {
        return error;
    }
    std::string secret;
    std::string grantType;
    for (auto [key, out] :
         {std::pair{"client_id", &call->clientId}, std::pair{"code", &call->code},
          std::pair{"client_secret", &secret}, std::pair{"grant_type", &grantType}}) {
        if (auto error = requireString(parsed, key, out); !error.empty()) {
            return error;
        }
    }
    if (!secret.empty()) {
        return "\"client_secret\" must be empty";
    }
    if (grantType != "code") {
        return "\"grant_type\" must be \"code\", not \"" + grantType + "\"";
    }
    return {};
}

// The result query is exactly "request_id=R&client_id=C".
std::string checkResultQuery(const Target& target, ServiceCall* call) {
    if (!target.hasQuery) {
        return "missing query";
    }
    const auto ampersand = target.query.find('&');
    if (ampersand == std::string::npos ||
        target.query.find('&', ampersand + 1) != std::string::npos) {
        return "the query must have exactly two items: " + target.query;
    }
    const std::pair<std::string_view, std::string*> items[] = {{"request_id", &call->requestId},
                                                               {"client_id", &call->clientId}};
    const std::string_view parts[] = {std::string_view(target.query).substr(0, ampersand),
                                      std::string_view(target.query).substr(ampersand + 1)};
    for (int i = 0; i < 2; ++i) {
        const auto& [name, out] = items[i];
        const auto equals = parts[i].find('=');
        if (equals == std::string_view::npos || parts[i].substr(0, equals) != name) {
            return "query item " + std::to_string(i + 1) + " must be " + std::string(name) + ": " +
                   target.query;
        }
        auto value = percentDecode(parts[i].substr(equals + 1));
        if (!value || value->empty()) {
            return "bad " + std::string(name) + " value in the query: " + target.query;
        }
        *out = std::move(*value);
    }
    return {};
}

struct RequestState {
    RegisteredRequest info;
    Clock::time_point expiresAt;
};

struct TokenGrant {
    std::string clientId;
    std::string requestId;
};

std::string signaturesFor(const RegisteredRequest& request) {
    const std::string signed_ =
        request.requestId + "\n" + (request.data ? request.data->dump() : std::string());
    return dumpJson(OrderedJson::array({"0x" + digestHex(EVP_sha512(), signed_) + "1b"}));
}

}  // namespace

std::string_view decisionName(Decision decision) {
    switch (decision) {
        case Decision::none:
            return "none";
        case Decision::approve:
            return "approve";
        case Decision::reject:
            return "reject";
        case Decision::cancel:
            return "cancel";
        case Decision::leavePending:
            return "pending";
    }
    return "none";
}

std::optional<Decision> decisionFromName(std::string_view name) {
    for (Decision decision : {Decision::none, Decision::approve, Decision::reject, Decision::cancel,
                              Decision::leavePending}) {
        if (decisionName(decision) == name) {
            return decision;
        }
    }
    return std::nullopt;
}

std::string_view endpointName(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::prepare:
            return "prepare";
        case Endpoint::result:
            return "result";
        case Endpoint::token:
            return "token";
        case Endpoint::userinfo:
            return "userinfo";
    }
    return "prepare";
}

std::optional<Endpoint> endpointFromName(std::string_view name) {
    for (Endpoint endpoint :
         {Endpoint::prepare, Endpoint::result, Endpoint::token, Endpoint::userinfo}) {
        if (endpointName(endpoint) == name) {
            return endpoint;
        }
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

class WalletServiceEmulator::Impl {
public:
    ~Impl() { stop(); }

    bool start(const EmulatorOptions& options);
    void stop();
    int port() const {
        std::lock_guard lock(lifecycleMutex_);
        return port_;
    }
    std::string baseURL() const {
        std::lock_guard lock(lifecycleMutex_);
        if (port_ == 0) {
            return {};
        }
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    }
    bool running() const { return port() != 0; }

    bool decide(const std::string& requestId, Decision decision);
    void setAutoDecision(Decision decision) {
        std::lock_guard lock(mutex_);
        autoDecision_ = decision;
    }
    void setExpiresIn(double seconds) {
        std::lock_guard lock(mutex_);
        expiresIn_ = seconds;
    }
    std::vector<RegisteredRequest> registeredRequests() const;
    std::optional<RegisteredRequest> request(const std::string& requestId) const;
    std::optional<RegisteredRequest> lastRequest() const;
    void setUserInfo(const std::string& clientId, UserInfo info) {
        std::lock_guard lock(mutex_);
        userInfos_[clientId] = std::move(info);
    }
    std::vector<RecordedRequest> recordedRequests() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> violations() const {
        std::lock_guard lock(mutex_);
        return violations_;
    }
    void clearRecords() {
        std::lock_guard lock(mutex_);
        records_.clear();
        violations_.clear();
    }
    std::size_t connectionCount() const { return acceptedConnections_.load(); }
    void setFault(Endpoint endpoint, Fault fault) {
        std::lock_guard lock(mutex_);
        faults_[endpoint] = std::move(fault);
    }
    void clearFaults() {
        std::lock_guard lock(mutex_);
        faults_.clear();
    }

private:
    void handle(const httplib::Request& request, httplib::Response& response);
    void handleService(const httplib::Request& request, const Target& target,
                       httplib::Response& response);
    std::string checkProtocol(const httplib::Request& request, const Target& target,
                              ServiceCall* call);
    std::optional<Fault> takeFault(Endpoint endpoint);
    void waitUnlessStopping(int milliseconds);
    Answer act(const ServiceCall& call);
    Answer prepare(const ServiceCall& call);
    Answer result(const ServiceCall& call);
    Answer token(const ServiceCall& call);
    Answer userinfo(const ServiceCall& call);
    Answer control(const httplib::Request& request, const Target& target);
    void approve(RequestState& state);  // requires mutex_

    // Server lifecycle.
    mutable std::mutex lifecycleMutex_;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    int port_ = 0;
    bool tls_ = false;
    std::atomic<std::size_t> acceptedConnections_{0};

    // Service state, records and faults.
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopRequested_ = false;
    Decision autoDecision_ = Decision::none;
    double expiresIn_ = 600;
    double tokenExpiresIn_ = 3600;
    std::vector<std::string> order_;
    std::unordered_map<std::string, RequestState> requests_;
    std::unordered_map<std::string, std::string> codes_;  // unused code -> request id
    std::unordered_map<std::string, TokenGrant> accessTokens_;
    std::map<std::string, UserInfo> userInfos_;
    std::map<Endpoint, Fault> faults_;
    std::vector<RecordedRequest> records_;
    std::vector<std::string> violations_;
    std::size_t serviceRequests_ = 0;
};

bool WalletServiceEmulator::Impl::start(const EmulatorOptions& options) {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (server_) {
        return false;
    }
    std::unique_ptr<httplib::Server> server;
    if (options.tls) {
        server = std::make_unique<httplib::SSLServer>(options.tls->certificateFile.c_str(),
                                                      options.tls->privateKeyFile.c_str());
    } else {
        server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) {
        return false;
    }
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server->Get(".*", handler)
        .Post(".*", handler)
        .Put(".*", handler)
        .Patch(".*", handler)
        .Delete(".*", handler)
        .Options(".*", handler);
    // httplib's default also sets SO_REUSEPORT, which would let a second server share the port.
    // Accepted sockets inherit TCP_NODELAY: answers are written as headers then body, which
    // Nagle's algorithm would hold back until the client's delayed acknowledgement.
    auto listeningSocket = std::make_shared<int>(-1);
    server->set_socket_options([listeningSocket](int socket) {
        *listeningSocket = socket;
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    server->set_keep_alive_max_count(100000);
    server->set_keep_alive_timeout(std::max(1, options.keepAliveTimeoutSeconds));
    server->set_read_timeout(10, 0);
    server->set_write_timeout(10, 0);
    server->set_payload_max_length(64 * 1024 * 1024);
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
        autoDecision_ = options.autoDecision;
        expiresIn_ = options.expiresIn;
        tokenExpiresIn_ = options.tokenExpiresIn;
        serviceRequests_ = 0;
    }
    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        return false;
    }
    // httplib listens with a backlog of 5; a burst of clients connecting at once would see
    // their connection attempts dropped and retried a second later. Listening again raises it.
    if (*listeningSocket >= 0) {
        ::listen(*listeningSocket, SOMAXCONN);
    }
    acceptedConnections_ = 0;
    server->new_task_queue = [this, port] {
        return new detail::ConnectionThreads(port, acceptedConnections_);
    };
    auto listenerDone = std::make_shared<std::atomic<bool>>(false);
    httplib::Server* raw = server.get();
    listener_ = std::thread([raw, listenerDone] {
        raw->listen_after_bind();
        *listenerDone = true;
    });
    // httplib's stop() only acts on a running server: wait until the accept loop runs.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!raw->is_running() && !*listenerDone && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!raw->is_running()) {
        raw->stop();
        listener_.join();
        return false;
    }
    server_ = std::move(server);
    port_ = port;
    tls_ = options.tls.has_value();
    return true;
}

void WalletServiceEmulator::Impl::stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!server_) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    stopping_.notify_all();
    server_->stop();
    listener_.join();
    server_.reset();
    port_ = 0;
}

void WalletServiceEmulator::Impl::waitUnlessStopping(int milliseconds) {
    std::unique_lock lock(mutex_);
    stopping_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [this] { return stopRequested_; });
}

void WalletServiceEmulator::Impl::handle(const httplib::Request& request,
                                         httplib::Response& response) {
    const Target target = splitTarget(request.target);
    if (target.path.compare(0, kControlPrefix.size(), kControlPrefix) == 0) {
        send(control(request, target), false, response);
        return;
    }
    handleService(request, target, response);
}

void WalletServiceEmulator::Impl::handleService(const httplib::Request& request,
                                                const Target& target, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.path = target.path;
    record.query = target.query;
    record.hasQuery = target.hasQuery;
    for (const auto& [name, value] : request.headers) {
        if (!isAddressHeader(name)) {
            record.headers.emplace_back(name, value);
        }
    }
    record.body = request.body;
    record.remoteAddress = request.remote_addr;
    record.remotePort = request.remote_port;
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
        ++serviceRequests_;
    }

    ServiceCall call;
    if (std::string problem = checkProtocol(request, target, &call); !problem.empty()) {
        {
            std::lock_guard lock(mutex_);
            violations_.push_back(request.method + " " + target.path + ": " + problem);
        }
        Answer answer = jsonAnswer(400, errorBody(problem));
        // httplib reads no body for GET: whatever was sent is still unread, so the connection
        // cannot carry another request.
        answer.closeConnection = request.method != "POST" && request.method != "PUT" &&
                                 request.method != "PATCH" && request.method != "DELETE" &&
                                 hasBodyHeaders(request);
        send(answer, false, response);
        return;
    }

    const std::optional<Fault> fault = takeFault(call.endpoint);
    if (fault && fault->delayMs > 0) {
        waitUnlessStopping(fault->delayMs);
    }
    Answer answer;
    if (fault && (fault->status || fault->body)) {
        answer.status = fault->status.value_or(200);
        answer.body = fault->body.value_or(dumpJson(errorBody("injected_fault")));
    } else {
        answer = act(call);
    }
    if (fault && fault->contentType) {
        answer.contentType = *fault->contentType;
    }
    if (fault && fault->location) {
        answer.headers.emplace_back("Location", *fault->location);
    }
    send(answer, fault && fault->closeMidBody, response);
}

std::string WalletServiceEmulator::Impl::checkProtocol(const httplib::Request& request,
                                                       const Target& target, ServiceCall* call) {
    if (target.path.compare(0, kApiPrefix.size(), kApiPrefix) != 0 ||
        !endpointForPath(target.path)) {
        return "unknown path";
    }
    call->endpoint = *endpointForPath(target.path);
    const std::string_view method = methodFor(call->endpoint);
    if (request.method != method) {
        return "the method must be " + std::string(method);
    }
    if (request.get_header_value_count("Content-Type") != 1) {
        return "expected one Content-Type header";
    }
    if (const auto type = request.get_header_value("Content-Type"); type != kJsonContentType) {
        return "the Content-Type must be \"" + std::string(kJsonContentType) + "\", not \"" + type +
               "\"";
    }
    if (call->endpoint != Endpoint::result && target.hasQuery) {
        return "unexpected query: " + target.query;
    }
    if (method == "GET" && hasBodyHeaders(request)) {
        return "a GET request must not have a body";
    }
    switch (call->endpoint) {
        case Endpoint::prepare:
            return checkPrepare(request.body, call);
        case Endpoint::token:
            return checkToken(request.body, call);
        case Endpoint::userinfo:
            if (request.has_header("Authorization")) {
                call->authorization = request.get_header_value("Authorization");
            }
            return {};
        case Endpoint::result: {
            if (auto error = checkResultQuery(target, call); !error.empty()) {
                return error;
            }
            std::lock_guard lock(mutex_);
            const auto it = requests_.find(call->requestId);
            if (it != requests_.end() && it->second.info.clientId != call->clientId) {
                return "client_id \"" + call->clientId +
                       "\" is not the client id the request was registered with";
            }
            return {};
        }
    }
    return {};
}

std::optional<Fault> WalletServiceEmulator::Impl::takeFault(Endpoint endpoint) {
    std::lock_guard lock(mutex_);
    const auto it = faults_.find(endpoint);
    if (it == faults_.end()) {
        return std::nullopt;
    }
    if (it->second.times == 0) {
        faults_.erase(it);
        return std::nullopt;
    }
    Fault fault = it->second;
    if (it->second.times > 0 && --it->second.times == 0) {
        faults_.erase(it);
    }
    return fault;
}

Answer WalletServiceEmulator::Impl::act(const ServiceCall& call) {
    switch (call.endpoint) {
        case Endpoint::prepare:
            return prepare(call);
        case Endpoint::result:
            return result(call);
        case Endpoint::token:
            return token(call);
        case Endpoint::userinfo:
            return userinfo(call);
    }
    return jsonAnswer(500, errorBody("internal"));
}

void WalletServiceEmulator::Impl::approve(RequestState& state) {
    RegisteredRequest& info = state.info;
    if (info.result) {
        return;  // approving again keeps what was issued
    }
    if (info.type == "auth") {
        std::string code = randomToken(32);
        codes_[code] = info.requestId;
        info.result = std::move(code);
    } else {
        info.result = signaturesFor(info);
    }
}

Answer WalletServiceEmulator::Impl::prepare(const ServiceCall& call) {
    std::lock_guard lock(mutex_);
    RequestState state;
    state.info.requestId = randomHex(16);
    state.info.clientId = call.clientId;
    state.info.type = call.type;
    state.info.data = call.data;
    state.info.decision = autoDecision_;
    state.expiresAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(expiresIn_));
    if (state.info.decision == Decision::approve) {
        approve(state);
    }
    const std::string id = state.info.requestId;
    order_.push_back(id);
    requests_.emplace(id, std::move(state));
    return jsonAnswer(200, OrderedJson{{"request_id", id}, {"expires_in", seconds(expiresIn_)}});
}

Answer WalletServiceEmulator::Impl::result(const ServiceCall& call) {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(call.requestId);
    if (it == requests_.end()) {
        return jsonAnswer(404, errorBody("not_found"));
    }
    if (Clock::now() >= it->second.expiresAt) {
        return jsonAnswer(404, errorBody("expired"));
    }
    RegisteredRequest& info = it->second.info;
    OrderedJson body{{"request_id", info.requestId}};
    switch (info.decision) {
        case Decision::none:
            body["status"] = "prepare";
            break;
        case Decision::leavePending:
            body["status"] = "pending";
            break;
        case Decision::reject:
            body["status"] = "unknown";
            break;
        case Decision::cancel:
            return jsonAnswer(404, errorBody("canceled"));
        case Decision::approve:
            body["status"] = "confirm";
            body["result"] = info.result.value_or("");
            if (info.type == "auth") {
                info.codeIssued = true;
            }
            break;
    }
    return jsonAnswer(200, body);
}

Answer WalletServiceEmulator::Impl::token(const ServiceCall& call) {
    std::lock_guard lock(mutex_);
    const auto code = codes_.find(call.code);
    if (code == codes_.end()) {
        return jsonAnswer(400, errorBody("invalid_grant"));
    }
    RequestState& state = requests_.at(code->second);
    if (state.info.clientId != call.clientId) {
        return jsonAnswer(400, errorBody("invalid_grant"));
    }
    codes_.erase(code);
    state.info.codeUsed = true;
    const std::string accessToken = randomToken(43);
    accessTokens_[accessToken] = TokenGrant{call.clientId, state.info.requestId};
    return jsonAnswer(200, OrderedJson{{"access_token", accessToken},
                                       {"expires_in", seconds(tokenExpiresIn_)},
                                       {"token_type", "Bearer"},
                                       {"refresh_token", randomToken(43)}});
}

Answer WalletServiceEmulator::Impl::userinfo(const ServiceCall& call) {
    constexpr std::string_view kBearer = "Bearer ";
    std::lock_guard lock(mutex_);
    std::optional<TokenGrant> grant;
    if (call.authorization && call.authorization->compare(0, kBearer.size(), kBearer) == 0) {
        const auto it = accessTokens_.find(call.authorization->substr(kBearer.size()));
        if (it != accessTokens_.end()) {
            grant = it->second;
        }
    }
    if (!grant) {
        Answer answer = jsonAnswer(401, errorBody("invalid_token"));
        answer.headers.emplace_back("WWW-Authenticate", "Bearer");
        return answer;
    }
    const auto configured = userInfos_.find(grant->clientId);
    const UserInfo info = configured != userInfos_.end()
                              ? configured->second
                              : WalletServiceEmulator::defaultUserInfo(grant->clientId);
    return jsonAnswer(
        200, OrderedJson{{"userid", info.userid}, {"address", info.address}, {"sub", info.sub}});
}

bool WalletServiceEmulator::Impl::decide(const std::string& requestId, Decision decision) {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(requestId);
    if (it == requests_.end()) {
        return false;
    }
    it->second.info.decision = decision;
    if (decision == Decision::approve) {
        approve(it->second);
    }
    return true;
}

std::vector<RegisteredRequest> WalletServiceEmulator::Impl::registeredRequests() const {
    std::lock_guard lock(mutex_);
    std::vector<RegisteredRequest> list;
    list.reserve(order_.size());
    for (const auto& id : order_) {
        list.push_back(requests_.at(id).info);
    }
    return list;
}

std::optional<RegisteredRequest> WalletServiceEmulator::Impl::request(
    const std::string& requestId) const {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(requestId);
    if (it == requests_.end()) {
        return std::nullopt;
    }
    return it->second.info;
}

std::optional<RegisteredRequest> WalletServiceEmulator::Impl::lastRequest() const {
    std::lock_guard lock(mutex_);
    if (order_.empty()) {
        return std::nullopt;
    }
    return requests_.at(order_.back()).info;
}

namespace {

OrderedJson requestJson(const RegisteredRequest& request) {
    OrderedJson item{
        {"request_id", request.requestId}, {"client_id", request.clientId}, {"type", request.type}};
    if (request.data) {
        item["data"] = *request.data;
    }
    item["decision"] = decisionName(request.decision);
    if (request.result) {
        item["result"] = *request.result;
    }
    item["code_issued"] = request.codeIssued;
    item["code_used"] = request.codeUsed;
    return item;
}

std::optional<std::string> decodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        ++padding;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

// Reads a fault from the control API's JSON form; returns an error text or "".
std::string faultFromJson(const Json& body, Fault* fault) {
    if (!body.is_object()) {
        return "the fault must be a JSON object";
    }
    for (const auto& [key, value] : body.items()) {
        if (key == "status" || key == "delayMs" || key == "times") {
            if (!value.is_number_integer()) {
                return "\"" + key + "\" must be an integer";
            }
            const int number = value.get<int>();
            if (key == "status")
                fault->status = number;
            if (key == "delayMs")
                fault->delayMs = number;
            if (key == "times")
                fault->times = number;
        } else if (key == "body" || key == "contentType" || key == "location") {
            if (!value.is_string()) {
                return "\"" + key + "\" must be a string";
            }
            auto& field = key == "body"          ? fault->body
                          : key == "contentType" ? fault->contentType
                                                 : fault->location;
            field = value.get<std::string>();
        } else if (key == "bodyBase64") {
            if (!value.is_string() || !(fault->body = decodeBase64(value.get<std::string>()))) {
                return "\"bodyBase64\" must be base64 text";
            }
        } else if (key == "closeMidBody") {
            if (!value.is_boolean()) {
                return "\"closeMidBody\" must be true or false";
            }
            fault->closeMidBody = value.get<bool>();
        } else {
            return "unknown fault key \"" + key + "\"";
        }
    }
    return {};
}

std::optional<Decision> decisionFromBody(const std::string& body) {
    const Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("decision") || !parsed["decision"].is_string()) {
        return std::nullopt;
    }
    return decisionFromName(parsed["decision"].get<std::string>());
}

}  // namespace

Answer WalletServiceEmulator::Impl::control(const httplib::Request& request, const Target& target) {
    const std::string_view path = std::string_view(target.path).substr(kControlPrefix.size());
    const std::string& method = request.method;
    const OrderedJson ok{{"ok", true}};
    constexpr std::string_view kBadDecision =
        "expected {\"decision\":\"none|approve|reject|cancel|pending\"}";

    if (method == "GET" && path == "requests") {
        OrderedJson list = OrderedJson::array();
        for (const auto& registered : registeredRequests()) {
            list.push_back(requestJson(registered));
        }
        return jsonAnswer(200, list);
    }
    constexpr std::string_view kRequests = "requests/";
    constexpr std::string_view kDecision = "/decision";
    if (method == "POST" && path.size() > kRequests.size() + kDecision.size() &&
        path.substr(0, kRequests.size()) == kRequests &&
        path.substr(path.size() - kDecision.size()) == kDecision) {
        const std::string id(
            path.substr(kRequests.size(), path.size() - kRequests.size() - kDecision.size()));
        const auto decision = decisionFromBody(request.body);
        if (!decision) {
            return jsonAnswer(400, errorBody(kBadDecision));
        }
        return decide(id, *decision) ? jsonAnswer(200, ok)
                                     : jsonAnswer(404, errorBody("not_found"));
    }
    if (method == "POST" && path == "auto") {
        const auto decision = decisionFromBody(request.body);
        if (!decision) {
            return jsonAnswer(400, errorBody(kBadDecision));
        }
        setAutoDecision(*decision);
        return jsonAnswer(200, ok);
    }
    constexpr std::string_view kFaults = "faults";
    if (method == "POST" && path.substr(0, kFaults.size() + 1) == "faults/") {
        const auto endpoint = endpointFromName(path.substr(kFaults.size() + 1));
        if (!endpoint) {
            return jsonAnswer(404, errorBody("unknown endpoint"));
        }
        Fault fault;
        if (auto error = faultFromJson(Json::parse(request.body, nullptr, false), &fault);
            !error.empty()) {
            return jsonAnswer(400, errorBody(error));
        }
        setFault(*endpoint, std::move(fault));
        return jsonAnswer(200, ok);
    }
    if (method == "DELETE" && path == kFaults) {
        clearFaults();
        return jsonAnswer(200, ok);
    }
    if (method == "GET" && path == "violations") {
        return jsonAnswer(200, OrderedJson(violations()));
    }
    if (method == "DELETE" && path == "records") {
        clearRecords();
        return jsonAnswer(200, ok);
    }
    if (method == "GET" && path == "stats") {
        std::size_t requests = 0;
        {
            std::lock_guard lock(mutex_);
            requests = serviceRequests_;
        }
        return jsonAnswer(200,
                          OrderedJson{{"connections", connectionCount()}, {"requests", requests}});
    }
    return jsonAnswer(404, errorBody("unknown control request"));
}

WalletServiceEmulator::WalletServiceEmulator() : impl_(std::make_unique<Impl>()) {}
WalletServiceEmulator::~WalletServiceEmulator() {
    impl_->stop();
}

bool WalletServiceEmulator::start(EmulatorOptions options) {
    return impl_->start(options);
}
void WalletServiceEmulator::stop() {
    impl_->stop();
}
bool WalletServiceEmulator::running() const {
    return impl_->running();
}
int WalletServiceEmulator::port() const {
    return impl_->port();
}
std::string WalletServiceEmulator::baseURL() const {
    return impl_->baseURL();
}
bool WalletServiceEmulator::decide(const std::string& requestId, Decision decision) {
    return impl_->decide(requestId, decision);
}
void WalletServiceEmulator::setAutoDecision(Decision decision) {
    impl_->setAutoDecision(decision);
}
void WalletServiceEmulator::setExpiresIn(double seconds) {
    impl_->setExpiresIn(seconds);
}
std::vector<RegisteredRequest> WalletServiceEmulator::registeredRequests() const {
    return impl_->registeredRequests();
}
std::optional<RegisteredRequest> WalletServiceEmulator::lastRequest() const {
    return impl_->lastRequest();
}
std::optional<RegisteredRequest> WalletServiceEmulator::request(
    const std::string& requestId) const {
    return impl_->request(requestId);
}
void WalletServiceEmulator::setUserInfo(const std::string& clientId, UserInfo info) {
    impl_->setUserInfo(clientId, std::move(info));
}
UserInfo WalletServiceEmulator::defaultUserInfo(const std::string& clientId) {
    const std::string digest = digestHex(EVP_sha256(), "tarlo-emulator-user:" + clientId);
    return UserInfo{"user-" + digest.substr(0, 16), "0x" + digest.substr(24, 40),
                    "sub-" + digest.substr(0, 24)};
}
std::vector<RecordedRequest> WalletServiceEmulator::recordedRequests() const {
    return impl_->recordedRequests();
}
std::vector<std::string> WalletServiceEmulator::violations() const {
    return impl_->violations();
}
void WalletServiceEmulator::clearRecords() {
    impl_->clearRecords();
}
std::size_t WalletServiceEmulator::connectionCount() const {
    return impl_->connectionCount();
}
void WalletServiceEmulator::setFault(Endpoint endpoint, Fault fault) {
    impl_->setFault(endpoint, std::move(fault));
}
void WalletServiceEmulator::clearFaults() {
    impl_->clearFaults();
}

}  // namespace tarlo::emulator
