// The debug trace of requests and answers. Every line must be UTF-8, and no secret may reach
// it: the Authorization header's value and the string values of the secret keys in bodies.
// The first byte picks the case:
//   0: an answer with any address, status, transport error and body;
//   1: a request with any method, address, header fields and body;
//   2: a JSON body made from the input, with a marker planted under secret keys at any depth,
//      traced as a request body and as an answer body (cut short when the input says so);
//   3: any bytes through the UTF-8 repair and the redaction.
// Whenever a body is JSON, its redacted form must be JSON of the same shape in which exactly
// the string values under secret keys read "<redacted>".
#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "api/trace.h"
#include "fuzz_support.h"
#include "platform/ascii_case.h"

namespace {

using namespace tarlo;
using fuzz::check;
using Lines = std::vector<std::string>;

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kMarker = "Zq7f3a9cXk";
constexpr std::array<std::string_view, 5> kSecretKeys = {"access_token", "refresh_token", "code",
                                                         "client_secret", "result"};

bool isSecretKey(std::string_view name) {
    return std::find(kSecretKeys.begin(), kSecretKeys.end(), name) != kSecretKeys.end();
}

/// `after` is `before` with each string value under a secret key replaced by "<redacted>".
void checkRedactedTree(const nlohmann::json& before, const nlohmann::json& after,
                       std::string_view body) {
    check(before.type() == after.type(), "redaction keeps the JSON shape", body);
    if (before.is_object()) {
        check(before.size() == after.size(), "redaction keeps every key", body);
        for (const auto& [name, value] : before.items()) {
            auto it = after.find(name);
            check(it != after.end(), "redaction keeps every key", body);
            if (isSecretKey(name) && value.is_string()) {
                check(*it == kRedacted, "a secret key's text is redacted", body);
            } else {
                checkRedactedTree(value, *it, body);
            }
        }
    } else if (before.is_array()) {
        check(before.size() == after.size(), "redaction keeps every element", body);
        for (std::size_t i = 0; i < before.size(); ++i) {
            checkRedactedTree(before[i], after[i], body);
        }
    } else {
        check(before == after, "redaction keeps other values", body);
    }
}

/// The redaction of a JSON body, when the body is JSON. The body is the line before the
/// closing one (a header field may be named like the body's prefix, so no search by prefix).
void checkBodyLine(const Lines& lines, std::string_view prefix, std::string_view body) {
    if (body.empty()) {
        return;
    }
    check(lines.size() >= 2 && lines[lines.size() - 2].rfind(prefix, 0) == 0, "a body is traced",
          body);
    const std::string& line = lines[lines.size() - 2];
    auto before = parseJSON(body);
    if (!before) {
        return;
    }
    auto after = parseJSON(std::string_view(line).substr(prefix.size()));
    check(after.has_value(), "a redacted JSON body is JSON", line);
    checkRedactedTree(*before, *after, body);
}

void checkLines(const Lines& lines, bool markerPlanted) {
    for (const auto& line : lines) {
        check(fuzz::isUTF8(line), "every trace line is UTF-8", line);
        if (markerPlanted) {
            check(line.find(kMarker) == std::string::npos, "no planted secret reaches the trace",
                  line);
        }
    }
}

platform::URL addressOf(std::string_view text) {
    auto address = platform::URL::make(text);
    return address ? *address : *platform::URL::make("http://127.0.0.1/api/v2/oauth/token");
}

std::shared_ptr<const platform::URLResponse> responseOf(fuzz::ByteReader& input) {
    unsigned kind = input.choice(3);
    std::int64_t status = input.int64();
    auto address = addressOf(input.text());
    if (kind == 0) {
        return std::make_shared<platform::HTTPURLResponse>(address, status);
    }
    if (kind == 1) {
        return std::make_shared<platform::URLResponse>(address);
    }
    return nullptr;
}

void traceAnswer(fuzz::ByteReader& input) {
    auto response = responseOf(input);
    std::optional<platform::TransportError> error;
    if (input.flag()) {
        error =
            platform::TransportError{static_cast<int>(input.int64()), std::string(input.text())};
    }
    std::string_view body = input.rest();
    auto lines = trace::responseLines(response, Data(body.begin(), body.end()), error);
    checkLines(lines, false);
    checkBodyLine(lines, "RCV Data: ", body);
}

void traceRequest(fuzz::ByteReader& input, std::string_view whole) {
    platform::URLRequest request(addressOf(input.text()));
    request.httpMethod = std::string(input.text());
    for (unsigned count = input.choice(6); count > 0; --count) {
        auto name = input.text();
        request.allHTTPHeaderFields.emplace_back(name, input.text());
    }
    bool planted = false;
    if (input.flag() && whole.find(kMarker) == std::string_view::npos) {
        static constexpr std::array<std::string_view, 3> kNames = {"Authorization", "authorization",
                                                                   "AUTHORIZATION"};
        std::string value = input.flag() ? "Bearer " : "";
        value.append(kMarker).append(input.text());
        request.allHTTPHeaderFields.emplace_back(kNames[input.choice(3)], std::move(value));
        planted = true;
    }
    std::string_view body = input.rest();
    if (!body.empty()) {
        request.httpBody = Data(body.begin(), body.end());
    }
    auto lines = trace::requestLines(request);
    checkLines(lines, planted);
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        if (!tarlo::detail::equalsIgnoringCase(name, "Authorization")) {
            continue;
        }
        std::string shown = trace::validUTF8(name) + ": ";
        bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line == shown + "Bearer <redacted>" || line == shown + std::string(kRedacted);
        });
        check(found, "an Authorization field shows only that it was redacted", value);
    }
    checkBodyLine(lines, "BODY: ", body);
}

/// Writes a JSON value from the input, planting the marker under secret keys.
class PlantedDocument {
public:
    explicit PlantedDocument(fuzz::ByteReader& input) : input_(input) {}

    std::string make() {
        value(0);
        return std::move(out_);
    }

private:
    void space() {
        static constexpr std::array<std::string_view, 5> kSpaces = {"", " ", "\t", "\r\n  ", "\n"};
        out_.append(kSpaces[input_.choice(kSpaces.size())]);
    }

    void text(std::string_view bytes) { JSONWriter::appendEscaped(out_, bytes); }

    void key(bool& secret) {
        // Secret names, some written with escapes, and names that only look like them.
        static constexpr std::array<std::string_view, 12> kKeys = {
            R"("access_token")",  R"("refresh_token")", R"("code")",
            R"("client_secret")", R"("result")",        R"("acc\u0065ss_token")",
            R"("c\u006fde")",     R"("r\u0065sult")",   R"("client\u005fsecret")",
            R"("codes")",         R"("Code")",          R"("token")"};
        unsigned pick = input_.choice(kKeys.size() + 1);
        if (pick == kKeys.size()) {
            text(input_.text());
            secret = false;
            return;
        }
        out_.append(kKeys[pick]);
        secret = pick < 9;
    }

    void value(int depth) {
        space();
        unsigned kind = input_.choice(depth < 8 ? 6 : 3);
        switch (kind) {
            case 0:
                text(input_.text());
                break;
            case 1:
                out_.append(std::to_string(static_cast<int>(input_.byte()) - 100));
                break;
            case 2:
                out_.append(std::array<const char*, 3>{"true", "false", "null"}[input_.choice(3)]);
                break;
            case 3:
            case 4:
                object(depth);
                break;
            default:
                array(depth);
                break;
        }
        space();
    }

    void object(int depth) {
        out_.push_back('{');
        for (unsigned count = input_.choice(5), i = 0; i < count; ++i) {
            if (i > 0)
                out_.push_back(',');
            space();
            bool secret = false;
            key(secret);
            space();
            out_.push_back(':');
            if (secret && input_.choice(4) != 0) {
                space();
                std::string planted(kMarker);
                planted.append(input_.text());
                text(planted);
                space();
            } else {
                value(depth + 1);
            }
        }
        out_.push_back('}');
    }

    void array(int depth) {
        out_.push_back('[');
        for (unsigned count = input_.choice(4), i = 0; i < count; ++i) {
            if (i > 0)
                out_.push_back(',');
            value(depth + 1);
        }
        out_.push_back(']');
    }

    fuzz::ByteReader& input_;
    std::string out_;
};

void tracePlanted(fuzz::ByteReader& input, std::string_view whole) {
    if (whole.find(kMarker) != std::string_view::npos) {
        return;
    }
    bool cut = input.flag();
    std::size_t cutAt = input.int64() & 0xFFFF;
    std::string body = PlantedDocument(input).make();
    if (cut && cutAt < body.size()) {
        body.resize(cutAt);
    }
    platform::URLRequest request(addressOf("http://127.0.0.1/api/v2/oauth/token"));
    request.httpMethod = "POST";
    request.httpBody = dataFromString(body);
    auto requestLines = trace::requestLines(request);
    checkLines(requestLines, true);
    checkBodyLine(requestLines, "BODY: ", body);

    auto answer = std::make_shared<platform::HTTPURLResponse>(request.url, 200);
    auto answerLines = trace::responseLines(answer, dataFromString(body), std::nullopt);
    checkLines(answerLines, true);
    checkBodyLine(answerLines, "RCV Data: ", body);
}

void traceBytes(std::string_view bytes) {
    std::string repaired = trace::validUTF8(bytes);
    check(fuzz::isUTF8(repaired), "the repair gives UTF-8", bytes);
    check(!fuzz::isUTF8(bytes) || repaired == bytes, "UTF-8 is kept as it is", bytes);
    check(trace::validUTF8(repaired) == repaired, "repairing twice changes nothing", bytes);
    std::string redacted = trace::redactSecrets(repaired);
    check(fuzz::isUTF8(redacted), "redaction keeps UTF-8", repaired);
    if (auto before = parseJSON(repaired)) {
        auto after = parseJSON(redacted);
        check(after.has_value(), "redacted JSON is JSON", redacted);
        checkRedactedTree(*before, *after, repaired);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto whole = fuzz::asText(data, size);
    fuzz::ByteReader input(whole);
    switch (input.choice(4)) {
        case 0:
            traceAnswer(input);
            break;
        case 1:
            traceRequest(input, whole);
            break;
        case 2:
            tracePlanted(input, whole);
            break;
        default:
            traceBytes(input.rest());
            break;
    }
    return 0;
}
