// The debug trace of requests and answers. Lines are printed through TarloApp::printLog, so
// they reach standard output (or the host's log handler, at level debug) only while debug
// output is on. Secrets never reach the trace: the "Authorization" header shows
// "Bearer <redacted>", in bodies the string values of the keys "access_token", "refresh_token",
// "code", "client_secret" and "result" show "<redacted>", and those of "request_id" and
// "requestId" show "<id " + fingerprint(the id) + ">" (see fingerprint.h), and a request's query
// (which carries the request id) is never printed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarlo/platform/url_session.h"

namespace tarlo::trace {

/// The lines of a request's trace block.
std::vector<std::string> requestLines(const platform::URLRequest& request);

/// The lines of an answer's trace block.
std::vector<std::string> responseLines(const std::shared_ptr<const platform::URLResponse>& response,
                                       const std::optional<Data>& data,
                                       const std::optional<platform::TransportError>& error);

/// Prints a request's block (only while debug output is on).
void pirntRequest(const platform::URLRequest& request);

/// Prints an answer's block (only while debug output is on).
void printResponse(const std::shared_ptr<const platform::URLResponse>& response,
                   const std::optional<Data>& data,
                   const std::optional<platform::TransportError>& error);

/// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string validUTF8(std::string_view bytes);

/// The text with the string values of the secret keys replaced by "<redacted>" and those of the
/// request id keys by "<id FINGERPRINT>". Works on any text; JSON objects at any depth are
/// covered.
std::string redactSecrets(std::string_view text);

}  // namespace tarlo::trace
