#include "tarlo/core/json.h"

#include <charconv>
#include <cmath>

namespace tarlo {

void JSONWriter::separate() {
    if (out_.size() > start_) {
        char last = out_.back();
        if (last != '{' && last != '[' && last != ':') {
            out_.push_back(',');
        }
    }
}

void JSONWriter::beginObject() {
    separate();
    out_.push_back('{');
}

void JSONWriter::beginArray() {
    separate();
    out_.push_back('[');
}

void JSONWriter::key(std::string_view name) {
    separate();
    appendEscaped(out_, name);
    out_.push_back(':');
}

void JSONWriter::value(std::string_view text) {
    separate();
    appendEscaped(out_, text);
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

void JSONWriter::appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plainStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        const char* escape = nullptr;
        switch (c) {
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '/':
                escape = "\\/";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\r':
                escape = "\\r";
                break;
            case '\t':
                escape = "\\t";
                break;
            default:
                if (c >= 0x20) {
                    continue;
                }
        }
        out.append(text.data() + plainStart, i - plainStart);
        plainStart = i + 1;
        if (escape != nullptr) {
            out.append(escape);
        } else {
            char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(unicode, sizeof unicode);
        }
    }
    out.append(text.data() + plainStart, text.size() - plainStart);
    out.push_back('"');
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
    nlohmann::json json;
    DepthLimitedBuilder builder(json);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
        return std::nullopt;
    }
    return json;
}

}  // namespace tarlo
