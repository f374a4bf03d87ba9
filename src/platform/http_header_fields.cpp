/*
 * Checks request header texts and reads an answer's header lines one at a time into an ordered
 * list of name and value pairs. readHeaderLine restarts the list at each status line, joins folded
 * lines onto the previous field and checks transfer and content codings as they arrive. A refused
 * coding becomes a TransportError naming the header and the coding. Helpers trim blanks and
 * lower-case names for comparison only, so stored names keep the case the server sent.
 */
#include "platform/http_header_fields.h"

#include "platform/transport_error_codes.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tarlo::platform {

namespace {

// Only spaces and tabs are dropped in front; CR and LF are also dropped from the end, since a raw
// line may still carry its line ending.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    // Converting through unsigned char keeps bytes above 127 from reaching std::tolower as
    // negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

/// The first coding of a comma-separated list of codings that `accepted` refuses, lower case;
/// empty when it refuses none.
std::string refusedCoding(std::string_view list, bool (*accepted)(std::string_view)) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        // A coding may carry parameters ("gzip;q=1" does not occur in answers, but is harmless).
        auto coding = trimmed(list.substr(0, std::min(comma, list.find(';'))));
        std::string lower = lowercase(coding);
        if (!lower.empty() && !accepted(lower)) {
            return lower;
        }
        // Without a further comma the list ends, which ends the loop.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return {};
}

}  // namespace

bool isToken(std::string_view text) {
    // Every byte must be a letter, a digit or one of the listed symbols, and the empty text is no
    // token.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    });
}

bool isFieldValue(std::string_view text) {
    // The explicit length 3 keeps the NUL in the searched set; a string_view built from the
    // literal alone would stop before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<TransportError> readHeaderLine(std::string_view line, HTTPHeaderFields& fields,
                                             bool acceptsContentCoding) {
    // A new status line, for example after "100 Continue", drops every field collected so far.
    if (line.starts_with("HTTP/")) {
        fields.clear();
        return std::nullopt;
    }
    const auto content = trimmed(line);
    if (content.empty()) {
        return std::nullopt;
    }
    // Folding is judged on the untrimmed line; a blank-led line with no field before it is read as
    // an ordinary line.
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
        fields.back().second.append(" ").append(content);  // folded line
        return std::nullopt;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    // The lower-cased name is used only for comparison; the field is stored with the name as sent.
    const auto name = lowercase(trimmed(line.substr(0, colon)));
    const auto value = trimmed(line.substr(colon + 1));
    std::string coding;
    if (name == "transfer-encoding") {
        coding = refusedCoding(
            value, [](std::string_view c) { return c == "chunked" || c == "identity"; });
    } else if (name == "content-encoding" && !acceptsContentCoding) {
        coding = refusedCoding(value, [](std::string_view c) { return c == "identity"; });
    }
    // A refused coding stops before the field is stored, so the list never holds it.
    if (!coding.empty()) {
        return TransportError{
            transport_error::kBadContentEncoding,
            std::string(transport_error::shortText(transport_error::kBadContentEncoding)) +
                ": the answer's " + name + " \"" + coding +
                "\" was not asked for and is not decoded"};
    }
    fields.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(value));
    return std::nullopt;
}

}  // namespace tarlo::platform
