// The wire protocol of the wallet service as the emulator checks it: which endpoint a request
// is for, and whether its method, headers, query and body are what the service accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_answer.h"
#include "httplib_config.h"
#include "wallet_service_emulator.h"

namespace tarlo::emulator::detail {

inline constexpr std::string_view kApiPrefix = "/api/v2/";
inline constexpr std::string_view kControlPrefix = "/control/";

/// A request target split at its first "?".
struct Target {
    std::string path;
    std::string query;
    bool hasQuery = false;
};

Target splitTarget(const std::string& target);

/// Whether the request announces a body (a Content-Length above 0, or a Transfer-Encoding).
bool hasBodyHeaders(const httplib::Request& request);

/// Whether httplib added the header itself (the connection's addresses).
bool isAddressHeader(const std::string& name);

/// A service request that follows the protocol, ready to be acted on.
struct ServiceCall {
    Endpoint endpoint = Endpoint::prepare;
    std::string clientId;
    std::string type;                          // prepare
    std::optional<Json> data;                  // prepare
    std::string requestId;                     // result
    std::string code;                          // token
    std::optional<std::string> authorization;  // userinfo
};

/// Checks everything the protocol asks of a service request that needs no registered state;
/// fills `call` and returns "" when it follows the protocol, else what is wrong.
std::string checkRequest(const httplib::Request& request, const Target& target, ServiceCall* call);

}  // namespace tarlo::emulator::detail
