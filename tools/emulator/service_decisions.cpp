// What the emulated wallet service answers: registrations, results as the user decided them, the
// code exchange and the account read.
#include <optional>
#include <string>

#include "random_text.h"
#include "wallet_service_emulator_impl.h"

namespace tarlo::emulator {

using namespace detail;

namespace {

// A sign result is the SHA-512 of the request id, a newline and the compact data JSON. It is
// returned as a one-element JSON array holding "0x", the hex digest and "1b". A request without
// data hashes just the id and the newline.
std::string signaturesFor(const RegisteredRequest& request) {
    const std::string signed_ =
        request.requestId + "\n" + (request.data ? request.data->dump() : std::string());
    return dumpJson(OrderedJson::array({"0x" + digestHex(Digest::sha512, signed_) + "1b"}));
}

}  // namespace

// Dispatches a checked call to its handler; each handler takes the mutex itself.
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
    // Reached only with an endpoint value outside the enum.
    return jsonAnswer(500, errorBody("internal"));
}

// Runs with mutex_ held, called from prepare and decide. An auth request gets a 32-character
// token, registered in codes_ for the token exchange; a sign request gets its signatures.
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

// Registers a request under a fresh id of 32 hex digits, with the configured automatic decision
// and an expiry expiresIn_ seconds from now. An automatic approval issues the result at once.
Answer WalletServiceEmulator::Impl::prepare(const ServiceCall& call) {
    std::lock_guard lock(mutex_);
    RequestState state;
    state.info.requestId = randomHex(16);
    state.info.clientId = call.clientId;
    state.info.type = call.type;
    state.info.data = call.data;
    state.info.decision = autoDecision_;
    // Converting the double duration to clock ticks keeps a fractional expiresIn_, such as 1.5
    // seconds.
    state.expiresAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(expiresIn_));
    if (state.info.decision == Decision::approve) {
        approve(state);
    }
    const std::string id = state.info.requestId;
    order_.push_back(id);
    requests_.emplace(id, std::move(state));
    // Trimming after the insertion may drop the oldest requests once the history limit is
    // exceeded.
    trimRequests();
    return jsonAnswer(200, OrderedJson{{"request_id", id}, {"expires_in", seconds(expiresIn_)}});
}

// Unknown and expired ids both give 404, told apart by the error text. An expired request stays
// registered.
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
                // Records that the code was handed out through a result read; the code can still
                // be exchanged.
                info.codeIssued = true;
            }
            break;
    }
    return jsonAnswer(200, body);
}

Answer WalletServiceEmulator::Impl::token(const ServiceCall& call) {
    std::lock_guard lock(mutex_);
    // A code is found only until it is exchanged or trimmed. An exchange with a different client
    // id fails without using up the code.
    const auto code = codes_.find(call.code);
    if (code == codes_.end()) {
        return jsonAnswer(400, errorBody("invalid_grant"));
    }
    // at() relies on codes_ pointing only at requests still in requests_. trimRequests keeps this
    // true by erasing the codes of forgotten auth requests.
    RequestState& state = requests_.at(code->second);
    if (state.info.clientId != call.clientId) {
        return jsonAnswer(400, errorBody("invalid_grant"));
    }
    // A code works once: it is erased and its request is marked as used.
    codes_.erase(code);
    state.info.codeUsed = true;
    const std::string accessToken = randomToken(43);
    accessTokens_[accessToken] = TokenGrant{call.clientId, state.info.requestId};
    accessTokenOrder_.push_back(accessToken);
    trimAccessTokens();
    return jsonAnswer(200, OrderedJson{{"access_token", accessToken},
                                       {"expires_in", seconds(tokenExpiresIn_)},
                                       {"token_type", "Bearer"},
                                       {"refresh_token", randomToken(43)}});
}

Answer WalletServiceEmulator::Impl::userinfo(const ServiceCall& call) {
    constexpr std::string_view kBearer = "Bearer ";
    std::lock_guard lock(mutex_);
    std::optional<TokenGrant> grant;
    // Only an Authorization header that starts exactly with "Bearer " is accepted, and the rest of
    // the header is looked up among the issued access tokens.
    if (call.authorization && call.authorization->compare(0, kBearer.size(), kBearer) == 0) {
        const auto it = accessTokens_.find(call.authorization->substr(kBearer.size()));
        if (it != accessTokens_.end()) {
            grant = it->second;
        }
    }
    if (!grant) {
        // A missing, malformed or unknown token gives 401 with a WWW-Authenticate challenge.
        Answer answer = jsonAnswer(401, errorBody("invalid_token"));
        answer.headers.emplace_back("WWW-Authenticate", "Bearer");
        return answer;
    }
    // User info configured for the grant's client wins; otherwise defaultUserInfo supplies it for
    // that client id.
    const auto configured = userInfos_.find(grant->clientId);
    const UserInfo info = configured != userInfos_.end()
                              ? configured->second
                              : WalletServiceEmulator::defaultUserInfo(grant->clientId);
    return jsonAnswer(
        200, OrderedJson{{"userid", info.userid}, {"address", info.address}, {"sub", info.sub}});
}

// Sets a request's decision and returns false for an unknown id. The result is issued on the first
// approval only, so approving again keeps the same code or signature. A later decision of another
// kind leaves the issued result in info.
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

// Lists copies in registration order, oldest first, as order_ holds them.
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
    // order_ and requests_ hold the same ids, so at() finds the newest request.
    return requests_.at(order_.back()).info;
}

void WalletServiceEmulator::Impl::trimRequests() {
    // A limit of zero keeps every request.
    while (historyLimit_ > 0 && order_.size() > historyLimit_) {
        const auto it = requests_.find(order_.front());
        const RegisteredRequest& info = it->second.info;
        // Only an auth code that was issued and not yet exchanged is still in codes_.
        if (info.type == "auth" && info.result && !info.codeUsed) {
            codes_.erase(*info.result);  // a forgotten request's code cannot be exchanged
        }
        requests_.erase(it);
        order_.pop_front();
    }
}

void WalletServiceEmulator::Impl::trimAccessTokens() {
    // Access tokens are trimmed by the same limit, oldest first.
    while (historyLimit_ > 0 && accessTokenOrder_.size() > historyLimit_) {
        accessTokens_.erase(accessTokenOrder_.front());
        accessTokenOrder_.pop_front();
    }
}

}  // namespace tarlo::emulator
