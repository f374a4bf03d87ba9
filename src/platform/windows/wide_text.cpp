/*
 * Converts texts between UTF-8 and UTF-16 for Windows calls, and turns Windows error codes into
 * readable UTF-8 messages. Each conversion calls the API twice: first with no buffer to learn the
 * length, then into a string of exactly that length. The flags make invalid input fail instead of
 * being patched. describeWindowsError uses utf8Text to bring the system's UTF-16 message back to
 * UTF-8.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

#include <climits>

namespace tarlo::platform::windows_adapter {

std::optional<std::wstring> wideText(std::string_view text) {
    // An empty text is returned at once, because the length probe below would give zero for it and
    // be taken as a failure.
    if (text.empty()) {
        return std::wstring();
    }
    // The length is passed explicitly, so an embedded NUL would be converted rather than end the
    // text; it is refused here instead. The INT_MAX bound keeps the cast to int below from
    // overflowing.
    if (text.find('\0') != std::string_view::npos || text.size() > INT_MAX) {
        return std::nullopt;
    }
    const int size = static_cast<int>(text.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    // The second call must write exactly the probed length; any other count is treated as a
    // failure.
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                            length) != length) {
        return std::nullopt;
    }
    return wide;
}

std::optional<std::string> utf8Text(std::wstring_view text) {
    if (text.empty()) {
        return std::string();
    }
    if (text.size() > INT_MAX) {
        return std::nullopt;
    }
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size,
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string narrow(static_cast<std::size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, narrow.data(), length,
                            nullptr, nullptr) != length) {
        return std::nullopt;
    }
    return narrow;
}

std::string describeWindowsError(std::string_view what, unsigned long code) {
    std::string text(what);
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::optional<std::string> reason;
    if (length > 0 && message != nullptr) {
        std::wstring_view view(message, length);
        // Trims trailing line breaks, spaces and full stops so the message runs straight into "
        // (error N)"; "Access is denied.\r\n" becomes "Access is denied".
        while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' ||
                                 view.back() == L' ' || view.back() == L'.')) {
            view.remove_suffix(1);
        }
        reason = utf8Text(view);
    }
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocated the message, which must go back
    // through LocalFree, even when the conversion failed.
    if (message != nullptr) {
        LocalFree(message);
    }
    text += ": ";
    text += reason && !reason->empty() ? *reason : "Windows error";
    text += " (error " + std::to_string(code) + ")";
    return text;
}

}  // namespace tarlo::platform::windows_adapter
