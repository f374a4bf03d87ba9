// HTTP header fields as the transport checks and reads them: request fields checked before they
// are sent, answer header lines collected, compressed codings refused.
#pragma once

#include <optional>
#include <string_view>

#include "tarlo/platform/url_session.h"

namespace tarlo::platform {

/// An HTTP token (a method or a header name): RFC 9110 tchar, at least one.
bool isToken(std::string_view text);
/// A field value that cannot end its line early: no CR, LF or NUL.
bool isFieldValue(std::string_view text);

/// Reads one header line of an answer into `fields`: a status line starts the list anew (so an
/// interim "100 Continue" answer's fields are dropped), a folded line continues the last field,
/// a line without a colon is ignored. Gives the refusal that ends the transfer before its body
/// when the answer names a compressed coding: a transfer coding other than chunked or identity,
/// or a content coding other than identity unless the request asked for one
/// (`acceptsContentCoding`). No compression is decoded, since a transport would undo a compressed
/// transfer coding on its own, with no bound on what a small body grows into.
std::optional<TransportError> readHeaderLine(std::string_view line, HTTPHeaderFields& fields,
                                             bool acceptsContentCoding);

}  // namespace tarlo::platform
