// The text of the desktop entry that makes a program the handler of a URL scheme, written as the
// Desktop Entry Specification asks (quoting of Exec arguments, escapes of string values).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/mimeapps_list.h"

namespace tarlo::desktop::detail {

/// One Exec argument: put in double quotes (with `"`, `` ` ``, `$` and `\` escaped by a
/// backslash) when it is empty or holds a reserved character, and every "%" doubled, so that a
/// launcher hands the program exactly this argument. No value when the argument cannot be
/// written at all: a control character other than tab and newline, or bytes that are not UTF-8.
std::optional<std::string> quoteExecArgument(std::string_view argument);

/// A value of type string: "\", newline, tab and carriage return escaped ("\\", "\n", "\t",
/// "\r").
std::string escapeStringValue(std::string_view value);

/// The value of the Exec key: the quoted command (program first) followed by " %u", escaped as
/// a string value. No value when the command is empty or an argument cannot be written.
std::optional<std::string> execValue(const std::vector<std::string>& command);

struct SchemeHandlerEntry {
    std::string name;                    ///< the Name key
    std::string execValue;               ///< the Exec key, from execValue()
    std::vector<std::string> mimeTypes;  ///< e.g. "x-scheme-handler/tarloapp"
    std::string bundleIdentifier;        ///< kept as X-Tarlo-Bundle-Identifier
    /// The defaults the entry replaced in the user's mimeapps.list, put back when it goes; kept
    /// as X-Tarlo-Previous-Defaults (only when there are any).
    ApplicationsByType previousDefaults;
};

/// The whole desktop entry: Type=Application, NoDisplay=true, the MimeType list and the keys
/// above, one per line.
std::string desktopEntryText(const SchemeHandlerEntry& entry);

/// The value of X-Tarlo-Previous-Defaults: a string list with one item per MIME type, the type,
/// "=" and its applications each followed by ";" (escaped as a list item: "\;").
std::string previousDefaultsValue(const ApplicationsByType& defaults);

/// The previous defaults an entry's text keeps; none when it has no X-Tarlo-Previous-Defaults.
ApplicationsByType previousDefaults(std::string_view entryText);

/// Whether the bytes are UTF-8 without control characters other than tab and newline.
bool isWritableText(std::string_view text);

}  // namespace tarlo::desktop::detail
