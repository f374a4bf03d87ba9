#include "api/trace.h"

#include <array>

#include "tarlo/api/fingerprint.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/core/json.h"
#include "tarlo/core/json_value.h"

namespace tarlo::trace {

namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::array<std::string_view, 5> kSecretKeys = {"access_token", "refresh_token", "code",
                                                         "client_secret", "result"};
/// A request id is a bearer of its login until the result is fetched: the trace shows only a
/// fingerprint of it, which is enough to follow one round trip through the lines.
constexpr std::array<std::string_view, 2> kRequestIdKeys = {"request_id", "requestId"};

/// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t validSequenceLength(std::string_view bytes, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > bytes.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

/// The end of the JSON string literal starting at `open` (the index just past its closing
/// quote), or npos when it is not closed.
std::size_t stringLiteralEnd(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

/// How the trace shows the string value of a key.
enum class Shown { asIs, redacted, fingerprinted };

Shown shownValueOf(std::string_view name) {
    for (auto key : kSecretKeys) {
        if (name == key) {
            return Shown::redacted;
        }
    }
    for (auto key : kRequestIdKeys) {
        if (name == key) {
            return Shown::fingerprinted;
        }
    }
    return Shown::asIs;
}

/// How the value of the key written as the JSON string literal `literal` is shown.
Shown shownValueOfKey(std::string_view literal) {
    std::string_view name = literal.substr(1, literal.size() - 2);
    if (name.find('\\') == std::string_view::npos) {
        return shownValueOf(name);
    }
    auto decoded = parseJSON(literal);
    if (!decoded || !decoded->is_string()) {
        return Shown::asIs;
    }
    return shownValueOf(decoded->get_ref<const std::string&>());
}

/// The value written as the JSON string literal `literal` (quotes included), decoded; the raw
/// text after the opening quote when it is not a valid literal (one cut short, for instance).
std::string decodedString(std::string_view literal) {
    if (auto decoded = parseJSON(literal); decoded && decoded->is_string()) {
        return decoded->get<std::string>();
    }
    return std::string(literal.substr(1));
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    return i;
}

void addBody(std::vector<std::string>& lines, std::string_view prefix, const Data& body) {
    std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    lines.push_back(std::string(prefix) + redactSecrets(validUTF8(bytes)));
}

}  // namespace

std::string validUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = validSequenceLength(bytes, i);
        if (length == 0) {
            text.append("\xEF\xBF\xBD");
            ++i;
        } else {
            text.append(bytes.substr(i, length));
            i += length;
        }
    }
    return text;
}

std::string redactSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        std::size_t keyEnd = stringLiteralEnd(text, i);
        if (keyEnd == std::string_view::npos) {
            break;
        }
        std::size_t colon = skipSpace(text, keyEnd);
        Shown shown = Shown::asIs;
        if (colon < text.size() && text[colon] == ':') {
            shown = shownValueOfKey(text.substr(i, keyEnd - i));
        }
        if (shown != Shown::asIs) {
            std::size_t valueStart = skipSpace(text, colon + 1);
            if (valueStart < text.size() && text[valueStart] == '"') {
                std::size_t valueEnd = stringLiteralEnd(text, valueStart);
                if (valueEnd == std::string_view::npos) {
                    valueEnd = text.size();  // an unterminated secret is hidden to the end
                }
                out.append(text.substr(copied, valueStart - copied));
                out.push_back('"');
                if (shown == Shown::redacted) {
                    out.append(kRedacted);
                } else {
                    out.append("<id ");
                    out.append(
                        fingerprint(decodedString(text.substr(valueStart, valueEnd - valueStart))));
                    out.push_back('>');
                }
                out.push_back('"');
                copied = valueEnd;
                i = valueEnd;
                continue;
            }
        }
        i = keyEnd;
    }
    out.append(text.substr(copied));
    return out;
}

std::vector<std::string> requestLines(const platform::URLRequest& request) {
    std::vector<std::string> lines;
    lines.reserve(8);
    lines.emplace_back("[Request START ##########################]");
    // Every part is repaired to UTF-8: a decoded path or a header may hold any bytes.
    lines.push_back("Method: " + validUTF8(request.httpMethod));
    lines.push_back("Path: " + validUTF8(request.url.path()));
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        std::string shown = value;
        if (platform::headerValue({{name, value}}, "Authorization")) {
            shown = value.rfind("Bearer ", 0) == 0 ? "Bearer <redacted>" : std::string(kRedacted);
        }
        lines.push_back(validUTF8(name) + ": " + validUTF8(shown));
    }
    if (request.httpBody) {
        addBody(lines, "BODY: ", *request.httpBody);
    }
    lines.emplace_back("[Request END ############################]\n");
    return lines;
}

std::vector<std::string> responseLines(const std::shared_ptr<const platform::URLResponse>& response,
                                       const std::optional<Data>& data,
                                       const std::optional<platform::TransportError>& error) {
    std::vector<std::string> lines;
    lines.reserve(6);
    lines.emplace_back("[Response START ##########################]");
    if (response) {
        lines.push_back("Path: " + validUTF8(response->url().path()));
        if (auto http = dynamic_cast<const platform::HTTPURLResponse*>(response.get())) {
            lines.push_back("Status: " + std::to_string(http->statusCode()));
        }
    }
    if (error) {
        lines.push_back("Error: " + validUTF8(error->localizedDescription()));
    }
    if (data && !data->empty()) {
        addBody(lines, "RCV Data: ", *data);
    }
    lines.emplace_back("[Response END ############################]\n");
    return lines;
}

void pirntRequest(const platform::URLRequest& request) {
    const auto& app = TarloApp::shared();
    if (!app.isLogging(LogLevel::debug)) {
        return;  // composing the lines has no effect of its own
    }
    for (const auto& line : requestLines(request)) {
        app.printLog(line);
    }
}

void printResponse(const std::shared_ptr<const platform::URLResponse>& response,
                   const std::optional<Data>& data,
                   const std::optional<platform::TransportError>& error) {
    const auto& app = TarloApp::shared();
    if (!app.isLogging(LogLevel::debug)) {
        return;
    }
    for (const auto& line : responseLines(response, data, error)) {
        app.printLog(line);
    }
}

}  // namespace tarlo::trace
