// The emulator's control API under /control/: what tests and `tarlo emulator` use to decide
// requests, inject faults and read what the emulator recorded.
#include <string>
#include <string_view>

#include "base64.h"
#include "wallet_service_emulator_impl.h"

namespace tarlo::emulator {

using namespace detail;

namespace {

// Keys come out in the order written here; "data" and "result" appear only when the request has
// them.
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

// Reads a fault from the control API's JSON form; returns an error text or "".
std::string faultFromJson(const Json& body, Fault* fault) {
    // Also catches an unparsable body, which the callers pass in as a non-object parse result.
    if (!body.is_object()) {
        return "the fault must be a JSON object";
    }
    // The first bad key ends the check with its error, even though earlier keys have already been
    // written into fault; the caller then drops that fault. Unknown keys are errors, so a
    // misspelled key is reported rather than ignored.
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
            // The key chooses which string field receives the value, so one assignment serves all
            // three keys.
            auto& field = key == "body"          ? fault->body
                          : key == "contentType" ? fault->contentType
                                                 : fault->location;
            field = value.get<std::string>();
        } else if (key == "bodyBase64") {
            // The decoded bytes are assigned to fault->body inside the condition; a failed decode
            // leaves no value there and ends the check.
            if (!value.is_string() ||
                !(fault->body = tools::decodeBase64(value.get<std::string>(),
                                                    tools::Base64Alphabet::standard))) {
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
    // Exceptions are turned off, so a malformed body fails the object check and gets a 400 answer
    // instead of throwing.
    const Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("decision") || !parsed["decision"].is_string()) {
        return std::nullopt;
    }
    return decisionFromName(parsed["decision"].get<std::string>());
}

}  // namespace

Answer WalletServiceEmulator::Impl::control(const httplib::Request& request, const Target& target) {
    // Paths are matched relative to the control prefix; the caller routes only paths that start
    // with it.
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
    // The strict size check keeps the id non-empty. "requests/abc/decision" (21 characters) yields
    // the id "abc" (21 - 9 - 9 = 3), while "requests//decision" falls through to the final 404.
    if (method == "POST" && path.size() > kRequests.size() + kDecision.size() &&
        path.substr(0, kRequests.size()) == kRequests &&
        path.substr(path.size() - kDecision.size()) == kDecision) {
        const std::string id(
            path.substr(kRequests.size(), path.size() - kRequests.size() - kDecision.size()));
        const auto decision = decisionFromBody(request.body);
        if (!decision) {
            return jsonAnswer(400, errorBody(kBadDecision));
        }
        // decide reports false for an id it cannot decide, which answers 404.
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
    // substr clamps at the end of the path, so a bare "faults" does not match here; the endpoint's
    // name is whatever follows "faults/".
    if (method == "POST" && path.substr(0, kFaults.size() + 1) == "faults/") {
        const auto endpoint = endpointFromName(path.substr(kFaults.size() + 1));
        if (!endpoint) {
            return jsonAnswer(404, errorBody("unknown endpoint"));
        }
        Fault fault;
        // The fault is installed only when the whole body is valid; a body that fails to parse is
        // rejected as not being an object.
        if (auto error = faultFromJson(Json::parse(request.body, nullptr, false), &fault);
            !error.empty()) {
            return jsonAnswer(400, errorBody(error));
        }
        setFault(*endpoint, std::move(fault));
        return jsonAnswer(200, ok);
    }
    // Only DELETE on the bare "faults" clears all faults; there is no per-endpoint delete.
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
            // serviceRequests_ is read under mutex_, while connectionCount is read separately, so
            // the two numbers may come from slightly different moments.
            std::lock_guard lock(mutex_);
            requests = serviceRequests_;
        }
        return jsonAnswer(200,
                          OrderedJson{{"connections", connectionCount()}, {"requests", requests}});
    }
    // Any other path, or a known path with the wrong method, ends here.
    return jsonAnswer(404, errorBody("unknown control request"));
}

}  // namespace tarlo::emulator
