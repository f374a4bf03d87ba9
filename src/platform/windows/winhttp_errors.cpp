/*
 * Turns a WinHTTP or system error code into a TransportError. codeFor picks the library code,
 * using the exchange stage where one WinHTTP code covers several failures. windowsText fetches the
 * message Windows keeps for the code, and winHTTPError joins both into a detail. transportError
 * then appends that detail to the library code's short text, and also serves failures the library
 * detects itself.
 */
#include "platform/windows/winhttp_errors.h"

#include <windows.h>

#include <winhttp.h>

#include <string>

#include "platform/transport_error_codes.h"
#include "platform/windows/wide_text.h"

namespace tarlo::platform::windows_adapter {

namespace {

namespace codes = transport_error;

// The stage matters only for the last two groups: a connection error while receiving gives
// kGotNothing, but while reading gives kReceiveError. Any unlisted code counts as a send error in
// the sending stage and as a receive error after it.
int codeFor(unsigned long code, ExchangeStage stage) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return codes::kCouldNotConnect;
        case ERROR_WINHTTP_TIMEOUT:
            return codes::kTimedOut;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return codes::kCouldNotResolveHost;
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_INVALID_URL:
            return codes::kUnsupportedProtocol;
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return codes::kAbortedByCallback;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return codes::kOutOfMemory;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return codes::kPeerFailedVerification;
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_CONNECTION_ERROR:
            // A peer that closes or breaks the connection before any answer has sent nothing.
            return stage == ExchangeStage::reading ? codes::kReceiveError : codes::kGotNothing;
        default:
            return stage == ExchangeStage::sending ? codes::kSendError : codes::kReceiveError;
    }
}

/// WinHTTP's text for its own codes (kept in winhttp.dll), the system's for the others.
std::string windowsText(unsigned long code) {
    wchar_t* message = nullptr;
    // Codes in WinHTTP's range have their text in winhttp.dll; if no handle to that module is
    // found, module stays null and the system's table is searched instead.
    const bool ownCode = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
    const HMODULE module = ownCode ? GetModuleHandleW(L"winhttp.dll") : nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
            (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM),
        module, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::optional<std::string> text;
    if (length > 0 && message != nullptr) {
        std::wstring_view view(message, length);
        // Messages end in a line break and often a period, so trailing CR, LF, spaces and periods
        // are cut to let the text sit inside the detail sentence.
        while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' ||
                                 view.back() == L' ' || view.back() == L'.')) {
            view.remove_suffix(1);
        }
        text = utf8Text(view);
    }
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the buffer, so it is handed back
    // with LocalFree whenever it was set, whatever the length.
    if (message != nullptr) {
        LocalFree(message);
    }
    // A failed lookup or an empty conversion still yields a readable text.
    return text && !text->empty() ? *text : std::string("no text for this error");
}

}  // namespace

TransportError winHTTPError(unsigned long code, ExchangeStage stage, std::string_view peer) {
    const int libraryCode = codeFor(code, stage);
    std::string detail = "WinHTTP error " + std::to_string(code) + ": " + windowsText(code);
    // Only failures to connect or resolve name the peer, giving "failed to reach PEER (WinHTTP
    // error CODE: text)".
    if (!peer.empty() &&
        (libraryCode == codes::kCouldNotConnect || libraryCode == codes::kCouldNotResolveHost)) {
        detail = "failed to reach " + std::string(peer) + " (" + detail + ")";
    }
    return transportError(libraryCode, detail);
}

TransportError transportError(int code, std::string_view detail) {
    std::string description = codes::shortText(code);
    // With an empty detail the description is just the short text, with no trailing colon.
    if (!detail.empty()) {
        description.append(": ").append(detail);
    }
    return TransportError{code, std::move(description)};
}

}  // namespace tarlo::platform::windows_adapter
