// The REST answer handling: any transport outcome, status, headers and body. The input is a
// control block (its length first) followed by the body:
//   record kind, transport error?, response kind, status, address, headers, body present?
// An empty control block gives an HTTP 200 answer with a body, for the prepare record.
#include <memory>

#include "fuzz_support.h"
#include "tarlo/api/tarlo_wallet_api_provider.h"

namespace {

using namespace tarlo;
using platform::HTTPHeaderFields;
using platform::HTTPURLResponse;
using platform::TransportError;
using platform::URL;
using platform::URLResponse;
using Member = APIError::Member;

// Everything the handler is given, built from the control bytes. Each part may be absent, and
// which parts are absent picks the expected outcome.
struct Answer {
    std::optional<Data> data;
    std::shared_ptr<const URLResponse> response;
    std::optional<TransportError> error;
};

// Spreads statuses around the 2xx boundary. Case 0 gives 200–299, case 1 gives even values from
// 100 to 610, case 2 gives any 64-bit value, and the default gives 300–599.
std::int64_t statusOf(fuzz::ByteReader& control) {
    switch (control.choice(4)) {
        case 0:
            return 200 + control.choice(100);  // success
        case 1:
            return 100 + control.byte() * 2;  // around the success range
        case 2:
            return control.int64();  // anything, negative included
        default:
            return 300 + control.choice(300);
    }
}

// Reads the control bytes in a fixed order: the transport error, response kind, status, address,
// headers, then the body flag. Status and headers are read even when no HTTP response is built, so
// the later fields always start at the same point.
Answer answerOf(fuzz::ByteReader& control, std::string_view body) {
    Answer answer;
    if (control.flag()) {
        int code = static_cast<int>(control.int64());
        answer.error = TransportError{code, std::string(control.text())};
    }
    unsigned responseKind = control.choice(3);  // 0: HTTP, 1: none, 2: not HTTP
    std::int64_t status = statusOf(control);
    auto address = URL::make(control.text());
    // An address that does not parse falls back to a fixed local one, so a response can always be
    // built.
    if (!address) {
        address = URL::make("http://127.0.0.1/api/v2/a2a/prepare");
    }
    HTTPHeaderFields headers;
    for (unsigned count = control.choice(8); count > 0; --count) {
        // The name is read in its own statement because the evaluation order of arguments is
        // unspecified. Reading both texts inside the call could swap name and value.
        auto name = control.text();
        headers.emplace_back(name, control.text());
    }
    if (responseKind == 0) {
        answer.response = std::make_shared<HTTPURLResponse>(*address, status, std::move(headers));
    } else if (responseKind == 2) {
        answer.response = std::make_shared<URLResponse>(*address);
    }
    // A set flag withholds the body. The rules below then give invalidData, unless a transport
    // error comes first.
    if (!control.flag()) {
        answer.data = Data(body.begin(), body.end());
    }
    return answer;
}

/// The outcome the handling rules give, first match wins; no value for success.
std::optional<Member> expectedFailure(const Answer& answer) {
    // The order of the rules is the order of precedence. For example, status 200 with a readable
    // body but with the error flag set still expects transportError.
    if (answer.error)
        return Member::transportError;
    if (!answer.data)
        return Member::invalidData;
    // Response kind 1 (none) and kind 2 (plain URLResponse) both fail this cast and expect
    // unknownError.
    auto http = std::dynamic_pointer_cast<const HTTPURLResponse>(answer.response);
    if (!http)
        return Member::unknownError;
    // The bounds are inclusive: 200 and 299 pass, while 199 and 300 give httpError.
    if (http->statusCode() < 200 || http->statusCode() > 299)
        return Member::httpError;
    return std::nullopt;
}

template <class Record>
void handle(const Answer& answer, std::string_view body) {
    // The counter shows the completion ran exactly once before the call returned. The outcome is
    // read right after, so a deferred call would leave it empty.
    int calls = 0;
    std::optional<Result<Record>> outcome;
    TarloWalletAPIProvider::responseHandler<Record>(answer.data, answer.response, answer.error,
                                                    [&](Result<Record> result) {
                                                        ++calls;
                                                        outcome.emplace(std::move(result));
                                                    });
    fuzz::check(calls == 1, "the completion is called exactly once, before the handler returns");

    auto failure = expectedFailure(answer);
    // The body is decoded apart from the handler. A parse failure counts only when every earlier
    // rule passed.
    auto readable = decodeJSON<Record>(body);
    if (!failure && !readable) {
        failure = Member::parseError;
    }
    if (!failure) {
        fuzz::check(outcome->ok(), "a readable body of a 2xx answer gives the record", body);
        // This record is compared by its request id instead of by the shared writer's output.
        if constexpr (std::is_same_v<Record, PrepareReponse>) {
            fuzz::check(outcome->value().requestId() == readable->requestId(),
                        "the record is the body's");
        } else {
            fuzz::check(
                JSON::encoder().encode(outcome->value()) == JSON::encoder().encode(*readable),
                "the record is the body's", body);
        }
        return;
    }
    fuzz::check(!outcome->ok(), "a failing answer gives an error", body);
    const APIError* error = outcome->error().apiError();
    fuzz::check(error != nullptr && error->member() == *failure, "the first matching rule decides",
                body);
    switch (*failure) {
        case Member::transportError:
            fuzz::check(error->transport() && error->transport()->code == answer.error->code &&
                            error->transport()->description == answer.error->description,
                        "the transport error is carried");
            break;
        case Member::httpError: {
            // The cast holds because httpError is expected only after the dynamic cast above
            // succeeded. The pointer comparison requires the very same response object, not an
            // equal one.
            const auto& http = static_cast<const HTTPURLResponse&>(*answer.response);
            fuzz::check(error->status() == http.statusCode() && error->response().get() == &http &&
                            error->data() == answer.data,
                        "the status, response and body are carried");
            break;
        }
        case Member::parseError:
            fuzz::check(error->data() == answer.data, "the unreadable body is carried");
            break;
        // Covers invalidData and unknownError, which carry no data, status or transport error.
        default:
            fuzz::check(!error->data() && !error->status() && !error->transport(),
                        "nothing else is carried");
            break;
    }
    fuzz::check(!error->description().empty(), "every error describes itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ByteReader input(fuzz::asText(data, size));
    // The control block is one length-prefixed text, so it holds at most 255 bytes. Reads past its
    // end give zeros, and everything after it is the body.
    fuzz::ByteReader control(input.text());
    std::string_view body = input.rest();
    // For example, a first control byte of 5 gives 5 % 4 = 1, which selects AuthResultReponse.
    unsigned record = control.choice(4);
    Answer answer = answerOf(control, body);
    switch (record) {
        case 0:
            handle<PrepareReponse>(answer, body);
            break;
        case 1:
            handle<AuthResultReponse>(answer, body);
            break;
        case 2:
            handle<TarloAuthToken>(answer, body);
            break;
        default:
            handle<TarloUser>(answer, body);
            break;
    }
    return 0;
}
