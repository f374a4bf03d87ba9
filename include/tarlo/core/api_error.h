// The REST layer's errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarlo/export.h"
#include "tarlo/platform/data.h"
#include "tarlo/platform/url_session.h"

namespace tarlo {

/// Why a call to the wallet service failed. A value; cheap to copy.
class TARLO_EXPORT APIError {
public:
    /// The members, in order; the position is the code on the C face.
    enum class Member : int {
        transportError = 0,  ///< the transport failed (carries its error)
        httpError = 1,       ///< the status was outside 200...299 (carries status, response, body)
        parseError = 2,      ///< the body is not the expected record (carries the body)
        unknownError = 3,    ///< there was no response, or not an HTTP one
        invalidData = 4,     ///< there was no body at all
    };

    /// The transport failed with `error`.
    static APIError transportError(platform::TransportError error);
    /// The status was outside 200...299: the status, the response and its body, if any.
    static APIError httpError(std::int64_t status,
                              std::shared_ptr<const platform::HTTPURLResponse> response,
                              std::optional<Data> data);
    /// The body `data` is not the expected record.
    static APIError parseError(Data data);
    /// There was no response, or not an HTTP one.
    static APIError unknownError();
    /// There was no body at all.
    static APIError invalidData();

    /// Which member it is.
    Member member() const { return member_; }
    /// The member's position, its code on the C face.
    int code() const { return static_cast<int>(member_); }

    /// The transport's error; present for transportError only.
    const std::optional<platform::TransportError>& transport() const { return transport_; }
    /// The HTTP status; present for httpError only.
    std::optional<std::int64_t> status() const { return status_; }
    /// The HTTP response; present for httpError only.
    const std::shared_ptr<const platform::HTTPURLResponse>& response() const { return response_; }
    /// The body: for httpError (when there was one) and parseError.
    const std::optional<Data>& data() const { return data_; }
    /// A short excerpt of the body on one line, secrets redacted, for messages: the response
    /// handling adds it to httpError and parseError; empty otherwise.
    const std::string& bodyExcerpt() const { return bodyExcerpt_; }
    /// This error with `excerpt` as its body excerpt.
    APIError withBodyExcerpt(std::string excerpt) &&;

    /// A readable one-line description: the member and what it carries, e.g.
    /// "httpError: HTTP status 404; body: {\"error\":\"canceled\"}", "transportError: Couldn't
    /// connect to server: ...", "parseError: the body is not the expected record; body: ...".
    std::string description() const;

private:
    explicit APIError(Member member) : member_(member) {}
    Member member_;
    std::optional<platform::TransportError> transport_;
    std::optional<std::int64_t> status_;
    std::shared_ptr<const platform::HTTPURLResponse> response_;
    std::optional<Data> data_;
    std::string bodyExcerpt_;
};

/// The error domain of APIError on the C face: "tarlo.APIError".
inline constexpr std::string_view kAPIErrorDomain = "tarlo.APIError";

TARLO_EXPORT std::string_view toString(APIError::Member member);

}  // namespace tarlo
