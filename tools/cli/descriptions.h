// The words the program uses for errors and for the records a round trip gives.
#pragma once

#include <string>
#include <string_view>

#include "tarlo/auth/completion.h"

namespace tarlo::cli {

/// The error's name and code, e.g. "TarloError.userCanceled (4)" or "APIError.httpError (1)".
std::string describeError(const Error& error);
/// Prints "tarlo COMMAND: " and the error's description, with its cause (an HTTP status and an
/// excerpt of the answer, or the transport's message), on standard error.
void reportCause(std::string_view command, const Error& error);

/// "4 s", "2 min 5 s", "1 h 3 min": a length of time in whole seconds (a negative one is 0 s).
std::string describeDuration(long long seconds);

std::string describeToken(const TarloAuthToken& token);
std::string describeUser(const TarloUser& user);
std::string describeResult(const AuthResultReponse& result);
/// The success value: which record it is, and what it holds.
std::string describeValue(const ResultDictionary& dictionary);

/// The address with the value of its "request_id" query item shown as the trace shows a request
/// id, "<id FINGERPRINT>"; the rest as it is. A wallet's deep link carries the request id, which
/// is a bearer of the login until the result is fetched: only an address that the user must
/// open by hand is printed whole.
std::string describeLink(std::string_view address);

}  // namespace tarlo::cli
