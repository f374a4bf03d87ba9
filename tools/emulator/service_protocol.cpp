/*
 * Checks raw HTTP requests against the wallet service protocol and turns them into a ServiceCall.
 * checkRequest first matches the path to an endpoint. It then checks the method and a single JSON
 * Content-Type, refuses a query or body where none belongs, and finally checks the endpoint's own
 * body or query. Each check returns an empty string on success and a readable error message
 * otherwise, filling in the call as it goes.
 */
#include "service_protocol.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>

namespace tarlo::emulator::detail {

namespace {

// Decodes %XX escapes only, and '+' stays as it is. A '%' without two hex digits after it makes
// the whole text invalid: "a%2" and "%zz" give nullopt, while "a%2Fb" gives "a/b".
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
    // prepare and token are POST; result and userinfo are GET.
    return endpoint == Endpoint::prepare || endpoint == Endpoint::token ? "POST" : "GET";
}

// Checks that `body` is a JSON object with exactly the keys in `required` and `optional`.
std::string checkBodyKeys(const std::string& body, std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional, Json* parsed) {
    *parsed = Json::parse(body, nullptr, false);
    // Parsing without exceptions yields a discarded value when the JSON is invalid.
    if (parsed->is_discarded() || !parsed->is_object()) {
        return "the body is not a JSON object";
    }
    // Unknown keys are reported before missing ones, in sorted key order, because Json keeps
    // object keys sorted.
    for (const auto& [key, value] : parsed->items()) {
        const auto known = [&](std::string_view name) { return name == key; };
        if (std::none_of(required.begin(), required.end(), known) &&
            std::none_of(optional.begin(), optional.end(), known)) {
            return "unexpected key \"" + key + "\" in the body";
        }
    }
    // Required keys may hold any JSON type at this point; the callers check the types.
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
    // An empty client id is refused here; an empty type fails the auth-or-sign check below.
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
        // Only an object or a string is kept as data; null, numbers, booleans and arrays are
        // refused.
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
    // Each value must be a string. The values are checked in this order, so a non-string client_id
    // is reported before a non-string code.
    for (auto [key, out] :
         {std::pair{"client_id", &call->clientId}, std::pair{"code", &call->code},
          std::pair{"client_secret", &secret}, std::pair{"grant_type", &grantType}}) {
        if (auto error = requireString(parsed, key, out); !error.empty()) {
            return error;
        }
    }
    // The client secret must be present in the body but empty.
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
    // For example, "request_id=ab&client_id=c%2Fd" yields request id "ab" and client id "c/d". The
    // items must come in this order, and each must have a non-empty value after decoding.
    if (!target.hasQuery) {
        return "missing query";
    }
    const auto ampersand = target.query.find('&');
    // Exactly one '&' must split the query; none, two or more are refused.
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
        // The name must be exactly the text before the first '='; any later '=' belongs to the
        // value.
        if (equals == std::string_view::npos || parts[i].substr(0, equals) != name) {
            return "query item " + std::to_string(i + 1) + " must be " + std::string(name) + ": " +
                   target.query;
        }
        auto value = percentDecode(parts[i].substr(equals + 1));
        // A bad escape or an empty value is refused, e.g. "request_id=&client_id=c".
        if (!value || value->empty()) {
            return "bad " + std::string(name) + " value in the query: " + target.query;
        }
        *out = std::move(*value);
    }
    return {};
}

}  // namespace

Target splitTarget(const std::string& target) {
    Target split;
    // Everything after the first '?' is the query. A lone "?" gives an empty query that still
    // counts as present.
    const auto mark = target.find('?');
    split.path = target.substr(0, mark);
    if (mark != std::string::npos) {
        split.hasQuery = true;
        split.query = target.substr(mark + 1);
    }
    return split;
}

bool hasBodyHeaders(const httplib::Request& request) {
    // A Content-Length of "0" does not count as a body, but any Transfer-Encoding does.
    return (request.has_header("Content-Length") &&
            request.get_header_value("Content-Length") != "0") ||
           request.has_header("Transfer-Encoding");
}

bool isAddressHeader(const std::string& name) {
    // httplib adds the connection's addresses to the request headers.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

std::string checkRequest(const httplib::Request& request, const Target& target, ServiceCall* call) {
    if (target.path.compare(0, kApiPrefix.size(), kApiPrefix) != 0 ||
        !endpointForPath(target.path)) {
        return "unknown path";
    }
    call->endpoint = *endpointForPath(target.path);
    const std::string_view method = methodFor(call->endpoint);
    if (request.method != method) {
        return "the method must be " + std::string(method);
    }
    // Every endpoint, GET ones included, needs exactly one Content-Type, equal to the JSON type
    // with its charset.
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
    // A GET request must carry no body headers; POST bodies are checked by the endpoint's parser.
    if (method == "GET" && hasBodyHeaders(request)) {
        return "a GET request must not have a body";
    }
    switch (call->endpoint) {
        case Endpoint::prepare:
            return checkPrepare(request.body, call);
        case Endpoint::token:
            return checkToken(request.body, call);
        case Endpoint::userinfo:
            // userinfo needs no body or query here. The Authorization header is only recorded, and
            // a missing header is dealt with when the call is answered.
            if (request.has_header("Authorization")) {
                call->authorization = request.get_header_value("Authorization");
            }
            return {};
        case Endpoint::result:
            return checkResultQuery(target, call);
    }
    // Reached only with an endpoint value outside the enum.
    return {};
}

}  // namespace tarlo::emulator::detail
