// The codes of the library's transport errors (TransportError::code). Every platform's session
// uses libcurl's numbering (CURLcode) and its short texts, so that a host, a log or a test reads
// the same failure the same way whichever transport made it; the platform's own code and text
// follow in the description.
#pragma once

namespace tarlo::platform::transport_error {

inline constexpr int kUnsupportedProtocol = 1;
inline constexpr int kCouldNotResolveProxy = 5;
inline constexpr int kCouldNotResolveHost = 6;
inline constexpr int kCouldNotConnect = 7;
inline constexpr int kPartialFile = 18;
inline constexpr int kOutOfMemory = 27;
inline constexpr int kTimedOut = 28;
inline constexpr int kBadFunctionArgument = 43;
inline constexpr int kAbortedByCallback = 42;
inline constexpr int kGotNothing = 52;
inline constexpr int kSendError = 55;
inline constexpr int kReceiveError = 56;
inline constexpr int kPeerFailedVerification = 60;
inline constexpr int kBadContentEncoding = 61;
inline constexpr int kFileSizeExceeded = 63;
inline constexpr int kCACertificateBadFile = 77;
inline constexpr int kFailedInit = 2;

/// libcurl's short text for the code (curl_easy_strerror), or "Transport error".
const char* shortText(int code);

}  // namespace tarlo::platform::transport_error
