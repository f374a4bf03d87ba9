/*
 * Builds JSON answers and writes them onto httplib responses. A body can be cut short to emulate a
 * connection that drops in the middle of an answer.
 */
#include "http_answer.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace tarlo::emulator::detail {

std::string dumpJson(const OrderedJson& value) {
    // An indent of -1 gives compact output. ensure_ascii false keeps UTF-8 as it is, and the
    // replace handler substitutes invalid sequences instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

OrderedJson seconds(double value) {
    // Whole values below 1e15 in magnitude become integers: 300.0 is written 300, while 2.5 stays
    // 2.5. The bound keeps the cast within the range of long long.
    if (std::floor(value) == value && std::fabs(value) < 1e15) {
        return static_cast<long long>(value);
    }
    return value;
}

OrderedJson errorBody(std::string_view error) {
    return OrderedJson{{"error", error}};
}

Answer jsonAnswer(int status, const OrderedJson& body) {
    Answer answer;
    answer.status = status;
    answer.body = dumpJson(body);
    return answer;
}

// Bodies go through a content provider with a known length, so httplib sends them byte for byte
// (it compresses only plain bodies).
void send(const Answer& answer, bool closeMidBody, httplib::Response& response) {
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
        response.set_header(name, value);
    }
    if (answer.closeConnection) {
        response.set_header("Connection", "close");
    }
    auto body = std::make_shared<const std::string>(answer.body);
    std::size_t declared = body->size();
    std::size_t sent = body->size();
    if (closeMidBody) {
        // A 10-byte body declares 10 and sends 5. A one-byte body declares 2 and sends 1, and an
        // empty body declares 1 and sends 0, so some of the declared body is always missing.
        declared = body->size() >= 2 ? body->size() : body->size() + 1;
        sent = body->size() >= 2 ? body->size() / 2 : body->size();
    }
    // Only an empty body sent without the fault reaches this point; it gets the content type but
    // no content provider.
    if (declared == 0) {
        if (!answer.contentType.empty()) {
            response.set_header("Content-Type", answer.contentType);
        }
        return;
    }
    response.set_content_provider(
        declared, answer.contentType,
        [body, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= sent) {
                return false;  // ends the answer early: httplib closes the connection
            }
            return sink.write(body->data() + offset, std::min(length, sent - offset));
        });
}

}  // namespace tarlo::emulator::detail
