#include "api/body_excerpt.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "api/trace.h"

namespace tarlo::api {

namespace {

/// How much of a body is looked at: enough for any excerpt, bounded whatever the body's size.
/// A secret value cut at this end is unterminated, and the redaction hides it to the end.
constexpr std::size_t kBytesLookedAt = 16 * 1024;

}  // namespace

std::string bodyExcerpt(const Data& body) {
    if (body.empty()) {
        return {};
    }
    const std::string_view bytes(reinterpret_cast<const char*>(body.data()),
                                 std::min(body.size(), kBytesLookedAt));
    const std::string text = trace::redactSecrets(trace::validUTF8(bytes));
    std::string excerpt;
    std::size_t characters = 0;
    bool cut = body.size() > kBytesLookedAt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80 && characters++ == kBodyExcerptLength) {
            cut = true;  // at the start of a character: the text holds only whole ones
            break;
        }
        if (byte == '\n' || byte == '\r' || byte == '\t') {
            excerpt.push_back(' ');
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            excerpt.append(escaped);
        } else {
            excerpt.push_back(static_cast<char>(byte));
        }
    }
    if (cut) {
        excerpt.append("… (" + std::to_string(body.size()) + " bytes)");
    }
    return excerpt;
}

}  // namespace tarlo::api
