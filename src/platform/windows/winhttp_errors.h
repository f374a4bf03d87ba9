// WinHTTP's failures as the library's transport errors: the code of the matching libcurl failure
// (so a failure reads the same on every platform), with WinHTTP's own code and text after it.
#pragma once

#include <string_view>

#include "tarlo/platform/url_session.h"

namespace tarlo::platform::windows_adapter {

/// Where an exchange was when WinHTTP failed; the same WinHTTP error means different things
/// before and after the answer's header arrived.
enum class ExchangeStage {
    sending,    ///< connecting, the TLS handshake, sending the request
    receiving,  ///< waiting for the answer's header
    reading,    ///< reading the answer's body
};

/// The transport error for WinHTTP's (or the system's) error `code` at `stage`. `peer` ("HOST port
/// N", or "the proxy HOST port N") names what could not be reached in the description of a
/// failure to connect.
TransportError winHTTPError(unsigned long code, ExchangeStage stage, std::string_view peer = {});

/// A transport error of the library's own making: libcurl's text for `code`, then `detail`.
TransportError transportError(int code, std::string_view detail);

}  // namespace tarlo::platform::windows_adapter
