#include "tarlo/core/json.h"
#include "tarlo/core/json_value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarlo {

void JSONWriter::beginObject() {
    separate();
    out_.push_back('{');
}

void JSONWriter::beginArray() {
    separate();
    out_.push_back('[');
}

void JSONWriter::key(std::string_view name) {
    ok_ = writeText(name, ':') && ok_;
}

void JSONWriter::value(std::string_view text) {
    ok_ = writeText(text, 0) && ok_;
}

void JSONWriter::value(std::int64_t number) {
    separate();
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
}

void JSONWriter::value(double number) {
    if (!std::isfinite(number)) {
        ok_ = false;
        null();
        return;
    }
    // Integral values within the exactly representable range are written as integers.
    constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53
    if (number == std::trunc(number) && std::fabs(number) <= kExactIntegerLimit) {
        value(static_cast<std::int64_t>(number));
        return;
    }
    separate();
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
}

void JSONWriter::value(bool flag) {
    separate();
    out_.append(flag ? "true" : "false");
}

void JSONWriter::null() {
    separate();
    out_.append("null");
}

void JSONWriter::value(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::object:
            beginObject();
            for (const auto& [name, member] : json.items()) {
                key(name);
                value(member);
            }
            endObject();
            break;
        case nlohmann::json::value_t::array:
            beginArray();
            for (const auto& element : json) {
                value(element);
            }
            endArray();
            break;
        case nlohmann::json::value_t::string:
            value(json.get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::boolean:
            value(json.get<bool>());
            break;
        case nlohmann::json::value_t::number_integer:
            value(json.get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned: {
            separate();
            char buffer[24];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, json.get<std::uint64_t>()).ptr;
            out_.append(buffer, end);
            break;
        }
        case nlohmann::json::value_t::number_float:
            value(json.get<double>());
            break;
        default:
            null();
            break;
    }
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

/// Non-zero when one of the eight bytes of `word` is zero.
constexpr std::uint64_t zeroByte(std::uint64_t word) {
    return (word - kOnes) & ~word & kHighBits;
}

/// Non-zero when one of the eight bytes of `word` needs more than a copy: a control character,
/// '"', '\\', '/', or a byte of a multi-byte sequence (which must be checked).
constexpr std::uint64_t needsAttention(std::uint64_t word) {
    return (word & kHighBits) | ((word - kOnes * 0x20) & ~word & kHighBits) |
           zeroByte(word ^ (kOnes * '"')) | zeroByte(word ^ (kOnes * '\\')) |
           zeroByte(word ^ (kOnes * '/'));
}

/// The escape letter of an ASCII character ('u' for \u00XX), or 0 when it is written as is.
constexpr std::array<char, 128> kEscapes = [] {
    std::array<char, 128> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[static_cast<std::size_t>(c)] = 'u';
    }
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    return table;
}();

/// Length of the well-formed UTF-8 sequence at `i` (RFC 3629: no overlong form, no surrogate,
/// nothing above U+10FFFF), or 0 when the bytes there are not one. `bytes[i]` is not ASCII.
std::size_t multiByteSequenceLength(std::string_view bytes, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (bytes.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

std::uint64_t load8(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

#if defined(__SSE2__)
/// Bit k set when byte k of the sixteen at `bytes` needs more than a copy (see needsAttention):
/// a signed compare below 0x20 catches the control characters and every byte from 0x80 at once.
unsigned attention16(const char* bytes) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i marked = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                                     _mm_cmpeq_epi8(block, _mm_set1_epi8('"'))),
                                        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\\')),
                                                     _mm_cmpeq_epi8(block, _mm_set1_epi8('/'))));
    return static_cast<unsigned>(_mm_movemask_epi8(marked));
}
#endif

/// How many bytes from the start of `data` are copied as they are: the index of the first byte
/// that needs escaping or a UTF-8 check, or `size`.
std::size_t plainLength(const char* data, std::size_t size) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (size >= 16) {
        for (; size - i >= 16; i += 16) {
            if (unsigned mask = attention16(data + i); mask != 0) {
                return i + static_cast<std::size_t>(__builtin_ctz(mask));
            }
        }
        if (i == size) {
            return size;
        }
        // The last sixteen bytes, overlapping ones already found plain: any mark is at or
        // after `i`.
        unsigned mask = attention16(data + size - 16);
        return mask == 0 ? size : size - 16 + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    while (size - i >= 8 && needsAttention(load8(data + i)) == 0) {
        i += 8;
    }
    while (i < size) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80 || kEscapes[c] != 0) {
            break;
        }
        ++i;
    }
    return i;
}

/// Appends the rest of the JSON string literal of `text` and its closing quote: the opening
/// quote and the bytes before `from` (all plain) are already written. False when the text is
/// not valid UTF-8.
bool appendEscapedRest(std::string& out, std::string_view text, std::size_t from) {
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    const char* const data = text.data();
    const std::size_t size = text.size();
    bool valid = true;
    std::size_t plainStart = from;
    std::size_t i = from;
    while (i < size) {
        i += plainLength(data + i, size - i);
        if (i == size) {
            break;
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {
            std::size_t length = multiByteSequenceLength(text, i);
            if (length != 0) {
                i += length;
                continue;
            }
            // Never written as is: JSON text is UTF-8.
            valid = false;
            out.append(data + plainStart, i - plainStart);
            out.append(kReplacement);
            plainStart = ++i;
            continue;
        }
        const char escape = kEscapes[c];
        out.append(data + plainStart, i - plainStart);
        if (escape == 'u') {
            const char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(unicode, sizeof unicode);
        } else {
            const char pair[2] = {'\\', escape};
            out.append(pair, sizeof pair);
        }
        plainStart = ++i;
    }
    out.append(data + plainStart, size - plainStart);
    out.push_back('"');
    return valid;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
#if defined(__SSE2__)
        while (size - i >= 16 && _mm_movemask_epi8(_mm_loadu_si128(
                                     reinterpret_cast<const __m128i*>(bytes.data() + i))) == 0) {
            i += 16;
        }
#endif
        while (size - i >= 8 && (load8(bytes.data() + i) & kHighBits) == 0) {
            i += 8;
        }
        if (i == size) {
            break;
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = multiByteSequenceLength(bytes, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

bool JSONWriter::appendEscaped(std::string& out, std::string_view text) {
    out.push_back('"');
    return appendEscapedRest(out, text, 0);
}

// Most texts need no escape and no UTF-8 check: they are written, with the comma before them,
// their quotes and the colon after a key, in one step.
bool JSONWriter::writeText(std::string_view text, char after) {
    const bool comma = needsComma();
    const std::size_t plain = plainLength(text.data(), text.size());
    if (plain == text.size()) {
        const std::size_t at = out_.size();
        out_.resize(at + comma + text.size() + 2 + (after != 0));
        char* cursor = out_.data() + at;
        if (comma) {
            *cursor++ = ',';
        }
        *cursor++ = '"';
        std::memcpy(cursor, text.data(), text.size());
        cursor += text.size();
        *cursor++ = '"';
        if (after != 0) {
            *cursor = after;
        }
        return true;
    }
    if (comma) {
        out_.push_back(',');
    }
    out_.push_back('"');
    out_.append(text.data(), plain);
    const bool valid = appendEscapedRest(out_, text, plain);
    if (after != 0) {
        out_.push_back(after);
    }
    return valid;
}

void JSONWriter::textField(std::string_view name, std::string_view text) {
    if (plainLength(name.data(), name.size()) != name.size() ||
        plainLength(text.data(), text.size()) != text.size()) {
        key(name);
        value(text);
        return;
    }
    // ,"name":"text"
    const bool comma = needsComma();
    const std::size_t at = out_.size();
    out_.resize(at + comma + name.size() + text.size() + 5);
    char* cursor = out_.data() + at;
    if (comma) {
        *cursor++ = ',';
    }
    *cursor++ = '"';
    std::memcpy(cursor, name.data(), name.size());
    cursor += name.size();
    std::memcpy(cursor, "\":\"", 3);
    cursor += 3;
    std::memcpy(cursor, text.data(), text.size());
    cursor[text.size()] = '"';
}

const JSONEncoder& JSON::encoder() {
    // Never destroyed: library threads write records until the process ends.
    static const JSONEncoder& shared = *new JSONEncoder();
    return shared;
}

namespace {

/// Builds the parsed value with nlohmann's own DOM builder and stops the parser as soon as the
/// nesting passes kMaximumJSONDepth. The parser keeps its state on the heap, so neither this
/// pass nor the partial value dropped on a stop recurses.
class DepthLimitedBuilder {
public:
    using Json = nlohmann::json;

    explicit DepthLimitedBuilder(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool key(Json::string_t& value) { return dom_.key(value); }
    bool start_object(std::size_t elements) { return enter() && dom_.start_object(elements); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t elements) { return enter() && dom_.start_array(elements); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const Json::exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    bool enter() { return ++depth_ <= kMaximumJSONDepth; }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t depth_ = 0;
};

}  // namespace

std::optional<nlohmann::json> parseJSON(std::string_view text) {
    // nlohmann's reader takes a NUL byte for the end of the input, so "{}\0garbage" would read
    // as "{}". A NUL is never part of JSON text (not even inside a string, where it must be
    // escaped), so a text holding one does not parse.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    nlohmann::json json;
    DepthLimitedBuilder builder(json);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
        return std::nullopt;
    }
    return json;
}

}  // namespace tarlo
