/*
 * Turns text into forms fit for a terminal. terminalSafe walks the bytes once, passing printable
 * ASCII and well-formed UTF-8 through and escaping C0, DEL, C1 and malformed bytes. writeLine
 * applies it to each output line, and terminalSafeJSON does the narrower part for JSON whose C0
 * controls are already escaped.
 */
#include "terminal_text.h"

#include <cstdio>

#include "tarlo/api/fingerprint.h"

namespace tarlo::cli {

std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x20 || lead == 0x7F) {
            switch (lead) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    std::snprintf(escape, sizeof escape, "\\x%02x", lead);
                    out += escape;
            }
            ++i;
            continue;
        }
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, then checked whole (no overlong
        // forms, no surrogates, nothing past U+10FFFF).
        std::size_t length = 0;
        char32_t point = 0;
        // Lead bytes 0x80..0xC1 and 0xF5..0xFF match no branch, so length stays 0 and the byte is
        // escaped alone.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        }
        // A sequence running past the end is rejected here, e.g. a trailing E2 82: i + 3 exceeds
        // the size.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3F);
        }
        valid = valid &&
                !(length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) &&
                !(length == 4 && (point < 0x10000 || point > 0x10FFFF));
        // Only the lead byte is escaped and i moves by one, so each following continuation byte is
        // escaped on its own turn.
        if (!valid) {
            std::snprintf(escape, sizeof escape, "\\x%02x", lead);
            out += escape;
            ++i;
            continue;
        }
        if (point >= 0x80 && point <= 0x9F) {  // C1 controls: CSI, OSC and the like
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
            out += escape;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

void writeLine(std::FILE* stream, std::string_view text) {
    // The line break is added after escaping, so it stays the only real one on the line.
    const std::string line = terminalSafe(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

std::string terminalSafeJSON(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    char escape[8];
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (byte == 0x7F) {
            out += "\\u007f";
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
            std::snprintf(escape, sizeof escape, "\\u%04x", next);
            out += escape;
            ++i;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

std::string maskSecret(std::string_view secret) {
    return "<fingerprint " + fingerprint(secret) + ", " + std::to_string(secret.size()) +
           " characters>";
}

std::string shorten(std::string_view text, std::size_t limit) {
    // The length compared and cut is the byte count; a 10-byte text with limit 4 gives its first
    // four bytes and "… (10 characters)".
    if (text.size() <= limit) {
        return std::string(text);
    }
    return std::string(text.substr(0, limit)) + "… (" + std::to_string(text.size()) +
           " characters)";
}

}  // namespace tarlo::cli
