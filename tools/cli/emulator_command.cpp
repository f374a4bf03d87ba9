/*
 * Serves the in-process wallet service emulator as a stand-alone server and talks to a running
 * emulator's control API. runEmulatorServer starts the emulator, then waits for a stop signal in
 * 100 ms slices, announcing newly registered requests between waits. runDecide and runListRequests
 * send JSON requests through controlRequest, which opens a fresh libcurl handle for each call and
 * reports a transport failure by returning no value. Every text that came from the emulator passes
 * through terminalSafe before printing, and each entry point returns kSuccess or kRoundTripFailed.
 */
#include "emulator_command.h"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "cli_support.h"
#include "tarlo/config/version.h"
#include "tarlo/core/json.h"

namespace tarlo::cli {

namespace {

/// Prints `text` made terminalSafe(): it may hold what the emulator answered.
void printLine(std::string_view text) {
    // The newline is appended after escaping, so it stays a real line break.
    std::fputs((terminalSafe(text) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

/// Waits up to `timeout` for SIGINT or SIGTERM (blocked beforehand); true when one arrived.
bool stopSignalArrived(std::chrono::milliseconds timeout) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    wait.tv_nsec = static_cast<long>(timeout.count() % 1000) * 1000000L;
    // sigtimedwait only sees signals that are blocked, hence the precondition. It returns the
    // signal number on arrival and -1 on timeout or interruption. Example: 100 ms gives tv_sec 0
    // and tv_nsec 100000000; 1500 ms gives 1 s and 500000000 ns.
    return sigtimedwait(&signals, nullptr, &wait) > 0;
}

struct HTTPAnswer {
    long status = 0;
    std::string body;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
    // libcurl treats a return below size*count as an error and aborts the transfer, so every byte
    // is appended and counted.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

/// One request to the control API; no value (and the reason in `error`) when it failed in
/// transport.
std::optional<HTTPAnswer> controlRequest(const ControlTarget& target, const std::string& method,
                                         const std::string& path,
                                         const std::optional<std::string>& body,
                                         std::string* error) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        *error = "libcurl cannot start";
        return std::nullopt;
    }
    std::string url = target.baseURL;
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url += path;
    HTTPAnswer answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    // Each request may take 10 seconds in all, and NOSIGNAL stops libcurl from using signals,
    // which matters because this program handles SIGINT and SIGTERM itself.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        // The size is given explicitly so libcurl does not measure the body with strlen; the body
        // belongs to the caller and lives until perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    if (target.caFile) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, target.caFile->c_str());
    }
    CURLcode code = curl_easy_perform(curl);
    // An HTTP error status is not a transport failure: the answer comes back with its status, and
    // the caller judges it.
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    } else {
        *error = curl_easy_strerror(code);
    }
    // The header list and the handle are freed on both paths before returning.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        return std::nullopt;
    }
    return answer;
}

/// The body as JSON, read as the library reads outside JSON (nesting limited); a discarded value
/// when it is not JSON.
nlohmann::json readJSON(const std::string& body) {
    auto json = parseJSON(body);
    // A discarded value fails is_object and is_array, so callers can test the shape without first
    // checking for a parse error.
    return json ? std::move(*json) : nlohmann::json(nlohmann::json::value_t::discarded);
}

/// The "error" text of an answer's JSON body, else the body itself.
std::string errorText(const HTTPAnswer& answer) {
    auto json = readJSON(answer.body);
    // The type is checked first because get<std::string> throws on a non-string.
    if (json.is_object() && json.contains("error") && json["error"].is_string()) {
        return terminalSafe(json["error"].get<std::string>());
    }
    return terminalSafe(answer.body);
}

/// Reports that the control API of the emulator at `target` did not answer; the command fails.
int reportUnreachable(const char* command, const ControlTarget& target, const std::string& error) {
    std::fprintf(stderr, "tarlo emulator %s: cannot reach the emulator at %s: %s\n", command,
                 target.baseURL.c_str(), terminalSafe(error).c_str());
    return kRoundTripFailed;
}

}  // namespace

int runEmulatorServer(const EmulatorServerOptions& options) {
    emulator::WalletServiceEmulator service;
    emulator::EmulatorOptions start;
    start.port = options.port;
    start.tls = options.tls;
    start.autoDecision = options.autoDecision;
    start.historyLimit = options.historyLimit;
    if (!service.start(start)) {
        std::fprintf(stderr,
                     "tarlo emulator: cannot serve on 127.0.0.1:%d (port in use, or the "
                     "certificate or key cannot be loaded)\n",
                     options.port);
        return kRoundTripFailed;
    }
    // The base URL goes out alone on the first line so a script can read it.
    std::string base = service.baseURL();
    printLine(base);
    printLine(std::string("tarlo wallet service emulator ") + TARLO_SDK_VERSION + " on " + base +
              ", auto decision: " + std::string(emulator::decisionName(options.autoDecision)) +
              ". Control API under " + base +
              "/control/ (tarlo emulator --help). Stop with Ctrl-C.");

    std::optional<std::string> lastAnnounced;
    std::string portOption = " --port " + std::to_string(service.port());
    while (!stopSignalArrived(std::chrono::milliseconds(100))) {
        auto requests = service.registeredRequests();
        // The emulator forgets its oldest requests: announce what follows the last one announced,
        // or everything when that one is forgotten already (all the others are newer).
        auto next = requests.begin();
        if (lastAnnounced) {
            auto last = std::find_if(requests.begin(), requests.end(), [&](const auto& request) {
                return request.requestId == *lastAnnounced;
            });
            // Example: if A and B were announced and the list is now B, C, D, printing resumes
            // with C and D. If the list is C, D because B was forgotten, it starts from C.
            next = last == requests.end() ? requests.begin() : last + 1;
        }
        for (; next != requests.end(); ++next) {
            const auto& request = *next;
            // This is updated for every request printed, so the next pass resumes after the newest
            // one.
            lastAnnounced = request.requestId;
            std::string line = "registered " +
                               std::string(request.type == "auth" ? "login" : "signing") +
                               " request " + request.requestId + " of client " + request.clientId;
            // An undecided request gets a ready-to-run decide command carrying this emulator's
            // port.
            if (request.decision == emulator::Decision::none) {
                line += "; decide it with: tarlo emulator decide " + request.requestId +
                        " approve" + portOption;
            } else {
                line += " (decided: " + std::string(emulator::decisionName(request.decision)) + ")";
            }
            printLine(line);
        }
    }
    service.stop();
    printLine("stopped");
    return kSuccess;
}

int runDecide(const ControlTarget& target, const std::string& requestIdOrLast,
              const std::string& decision) {
    std::string error;
    std::string requestId = requestIdOrLast;
    // "last" is resolved by listing, taking the array's final element as the newest. It needs HTTP
    // 200 and a non-empty array whose last element has a string request_id.
    if (requestId == "last") {
        auto list = controlRequest(target, "GET", "/control/requests", std::nullopt, &error);
        if (!list) {
            return reportUnreachable("decide", target, error);
        }
        auto json = readJSON(list->body);
        if (list->status != 200 || !json.is_array() || json.empty() ||
            !json.back().contains("request_id") || !json.back()["request_id"].is_string()) {
            std::fprintf(stderr, "tarlo emulator decide: the emulator has no request yet\n");
            return kRoundTripFailed;
        }
        requestId = json.back()["request_id"].get<std::string>();
    }
    nlohmann::json body = {{"decision", decision}};
    // The request id is put into the path as given.
    auto answer = controlRequest(target, "POST", "/control/requests/" + requestId + "/decision",
                                 body.dump(), &error);
    if (!answer) {
        return reportUnreachable("decide", target, error);
    }
    if (answer->status != 200) {
        std::fprintf(stderr, "tarlo emulator decide: %s (HTTP %ld)\n", errorText(*answer).c_str(),
                     answer->status);
        return kRoundTripFailed;
    }
    printLine("request " + requestId + ": " + decision);
    return kSuccess;
}

int runListRequests(const ControlTarget& target) {
    std::string error;
    auto answer = controlRequest(target, "GET", "/control/requests", std::nullopt, &error);
    if (!answer) {
        return reportUnreachable("requests", target, error);
    }
    auto json = readJSON(answer->body);
    // Even with HTTP 200, a body that is not JSON fails; errorText then falls back to the raw
    // body.
    if (answer->status != 200 || json.is_discarded()) {
        std::fprintf(stderr, "tarlo emulator requests: %s (HTTP %ld)\n", errorText(*answer).c_str(),
                     answer->status);
        return kRoundTripFailed;
    }
    const std::string dumped = json.dump(2);
    // Line by line: the line breaks are the indentation's; those inside texts are escaped.
    std::string_view text = dumped;
    // Each line is printed separately and made terminalSafe. dump() ends without a newline, so the
    // last line is left for the print after the loop; e.g. "[]" skips the loop entirely.
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        printLine(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    printLine(text);
    return kSuccess;
}

}  // namespace tarlo::cli
