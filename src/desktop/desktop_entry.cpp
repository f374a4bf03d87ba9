/*
 * Writes and reads back the desktop entry that makes the host a URL scheme handler. Text must be
 * UTF-8 without control characters other than tab and newline. Each Exec argument is quoted for
 * the launcher, and the joined command gets " %u" and a second, string-value escaping.
 * desktopEntryText puts this together with the name, MIME types and identifiers. The replaced
 * defaults are written as one escaped string list and read back by previousDefaults, which undoes
 * both escapings.
 */
#include "desktop/desktop_entry.h"

namespace tarlo::desktop::detail {

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view kPreviousDefaultsKey = "X-Tarlo-Previous-Defaults";

/// Length of the UTF-8 sequence at `i`, 0 when it is not a valid one.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
    // The lead byte gives the length: 0xC3 starts two bytes and 0xE2 three; a stray continuation
    // byte (0x80 to 0xBF) or 0xF8 and above gives 0.
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    // Keeps the payload bits of the lead byte (mask 0x1F, 0x0F or 0x07 for lengths 2 to 4): for
    // "é", C3 A9, this is 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past 0x10FFFF and UTF-16
    // surrogates.
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

bool isWritableText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // Only lead bytes reach this test, because continuation bytes are skipped with their
        // sequence; DEL is refused along with the C0 controls.
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
            return false;
        }
        std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::optional<std::string> quoteExecArgument(std::string_view argument) {
    if (!isWritableText(argument)) {
        return std::nullopt;
    }
    // Quotes only when needed: "my app" becomes "\"my app\"", "tool" stays bare, and an empty
    // argument becomes "\"\"" so that it still counts as an argument.
    bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    std::string out;
    if (quote) {
        out.push_back('"');
    }
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out.push_back('\\');
        }
        // "%" is doubled inside or outside quotes, because the launcher expands field codes such
        // as %u: "50%" becomes "50%%".
        if (c == '%') {
            out.push_back('%');
        }
        out.push_back(c);
    }
    if (quote) {
        out.push_back('"');
    }
    return out;
}

std::string escapeStringValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> execValue(const std::vector<std::string>& command) {
    if (command.empty() || command.front().empty()) {
        return std::nullopt;
    }
    std::string line;
    for (const auto& argument : command) {
        auto quoted = quoteExecArgument(argument);
        if (!quoted) {
            return std::nullopt;
        }
        line += *quoted + " ";
    }
    line += "%u";
    // The second escaping doubles backslashes again: the argument a\b is quoted as "a\\b" and
    // stored in the file as "a\\\\b".
    return escapeStringValue(line);
}

std::string desktopEntryText(const SchemeHandlerEntry& entry) {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + escapeStringValue(entry.name) + "\n";
    // Written as given, so it must already be escaped by execValue(); the MIME types go in
    // unescaped, each ended by ";".
    text += "Exec=" + entry.execValue + "\n";
    text += "NoDisplay=true\n";
    text += "MimeType=";
    for (const auto& type : entry.mimeTypes) {
        text += type + ";";
    }
    text += "\n";
    text += "X-Tarlo-Bundle-Identifier=" + escapeStringValue(entry.bundleIdentifier) + "\n";
    if (!entry.previousDefaults.empty()) {
        text += std::string(kPreviousDefaultsKey) + "=" +
                previousDefaultsValue(entry.previousDefaults) + "\n";
    }
    return text;
}

std::string previousDefaultsValue(const ApplicationsByType& defaults) {
    std::string value;
    for (const auto& [type, applications] : defaults) {
        std::string item = type + "=";
        for (const auto& application : applications) {
            item += application + ";";
        }
        // A string list item: the string escapes, and ";" takes a backslash.
        for (char c : escapeStringValue(item)) {
            // Escaping runs first, so the backslash put before ";" is not doubled: type t with
            // a.desktop and b.desktop gives t=a.desktop\;b.desktop\; followed by the item's own
            // ";".
            if (c == ';') {
                value += "\\;";
            } else {
                value.push_back(c);
            }
        }
        value.push_back(';');
    }
    return value;
}

ApplicationsByType previousDefaults(std::string_view entryText) {
    ApplicationsByType defaults;
    const std::string prefix = std::string(kPreviousDefaultsKey) + "=";
    bool inEntry = false;
    std::size_t start = 0;
    while (start < entryText.size()) {
        auto end = entryText.find('\n', start);
        auto line = entryText.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? entryText.size() : end + 1;
        // Any group header switches reading off, except [Desktop Entry] itself, which switches it
        // on.
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.substr(0, prefix.size()) != prefix) {
            continue;
        }
        auto value = line.substr(prefix.size());
        // Undoes both escapings in one pass: a bare ";" ends an item, "\;" gives ";", "\\" gives
        // "\" and "\s" a space, and a lone backslash at the end stays as it is. The trailing ";"
        // leaves an empty last item, which has no "=" and is skipped.
        std::vector<std::string> items(1);
        for (std::size_t i = 0; i < value.size(); ++i) {
            char c = value[i];
            if (c == ';') {
                items.emplace_back();
            } else if (c == '\\' && i + 1 < value.size()) {
                char next = value[++i];
                items.back().push_back(next == 'n'   ? '\n'
                                       : next == 't' ? '\t'
                                       : next == 'r' ? '\r'
                                       : next == 's' ? ' '
                                                     : next);
            } else {
                items.back().push_back(c);
            }
        }
        for (const auto& item : items) {
            auto equals = item.find('=');
            // Items with no "=", with an empty type, or with no applications are skipped; a later
            // key line for the same type replaces an earlier one.
            if (equals == std::string::npos || equals == 0) {
                continue;
            }
            auto applications = applicationList(std::string_view(item).substr(equals + 1));
            if (!applications.empty()) {
                defaults[item.substr(0, equals)] = std::move(applications);
            }
        }
    }
    return defaults;
}

}  // namespace tarlo::desktop::detail
