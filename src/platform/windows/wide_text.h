// Texts across the Windows API: the library's texts are UTF-8, the API's are UTF-16. Both ways
// are strict: a text that is not valid in its encoding is refused, never patched with U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarlo::platform::windows_adapter {

/// The UTF-16 form of a UTF-8 text; no value when the text is not UTF-8 or holds a NUL (no
/// Windows API takes one inside a text).
std::optional<std::wstring> wideText(std::string_view text);

/// The UTF-8 form of a UTF-16 text; no value when it is not UTF-16 (an unpaired surrogate).
std::optional<std::string> utf8Text(std::wstring_view text);

/// "what: <the system's message> (error N)" for a Windows error code.
std::string describeWindowsError(std::string_view what, unsigned long code);

}  // namespace tarlo::platform::windows_adapter
