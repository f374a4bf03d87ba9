/*
 * Keeps a request's header fields and hands out sessions. Each header lookup, replace, remove or
 * append matches names without regard to case and acts only on the first match. shared() builds
 * one session from a default configuration on its first call and returns that same session after.
 * make() builds a new session on every call. Both get their sessions from the platform adapter's
 * factory.
 */
#include "tarlo/platform/url_session.h"

#include <algorithm>

#include "platform/adapters.h"
#include "platform/ascii_case.h"

namespace tarlo::platform {

using detail::equalsIgnoringCase;

// Returns the first field whose name matches ignoring case, so a later duplicate is never seen;
// "content-type" finds a stored "Content-Type".
std::optional<std::string> headerValue(const HTTPHeaderFields& fields, std::string_view name) {
    for (const auto& [field, value] : fields) {
        if (equalsIgnoringCase(field, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// A null value erases the first match, if any. Otherwise the first match's value is overwritten
// and its stored spelling kept, or the field is appended under the spelling given here.
void URLRequest::setValue(std::optional<std::string> value, std::string_view field) {
    auto it =
        std::find_if(allHTTPHeaderFields.begin(), allHTTPHeaderFields.end(),
                     [&](const auto& entry) { return equalsIgnoringCase(entry.first, field); });
    if (!value) {
        if (it != allHTTPHeaderFields.end()) {
            allHTTPHeaderFields.erase(it);
        }
        return;
    }
    if (it != allHTTPHeaderFields.end()) {
        it->second = std::move(*value);
    } else {
        allHTTPHeaderFields.emplace_back(std::string(field), std::move(*value));
    }
}

// Joins onto the first match's value with ", ": adding "b" to "a" gives "a, b". With no match, the
// field is appended as given.
void URLRequest::addValue(std::string_view value, std::string_view field) {
    auto it =
        std::find_if(allHTTPHeaderFields.begin(), allHTTPHeaderFields.end(),
                     [&](const auto& entry) { return equalsIgnoringCase(entry.first, field); });
    if (it != allHTTPHeaderFields.end()) {
        it->second.append(", ").append(value);
    } else {
        allHTTPHeaderFields.emplace_back(std::string(field), std::string(value));
    }
}

URLResponse::~URLResponse() = default;
URLSessionDataTask::~URLSessionDataTask() = default;
void URLSessionDataTask::cancel() {}
URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::shared() {
    // Never destroyed: the shared session and its worker live until the process ends.
    static const auto* const session =
        new std::shared_ptr<URLSession>(adapters::makeURLSession(URLSessionConfiguration{}));
    return *session;
}

// Unlike shared(), each call yields a separate session built from the configuration passed in.
std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration) {
    return adapters::makeURLSession(configuration);
}

}  // namespace tarlo::platform
