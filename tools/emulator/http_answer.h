// An answer of the emulator, and how it is written onto the connection (faults included).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "httplib_config.h"

namespace tarlo::emulator::detail {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

struct Answer {
    int status = 200;
    std::string body;
    std::string contentType{kJsonContentType};
    std::vector<std::pair<std::string, std::string>> headers;
    bool closeConnection = false;
};

/// Compact JSON; invalid UTF-8 is replaced rather than thrown on.
std::string dumpJson(const OrderedJson& value);
Answer jsonAnswer(int status, const OrderedJson& body);
/// {"error": error}
OrderedJson errorBody(std::string_view error);
/// A JSON number, written without a fraction when it has none.
OrderedJson seconds(double value);

/// Writes an answer. With `closeMidBody`, the full length is declared but only half the body is
/// sent before the connection is closed.
void send(const Answer& answer, bool closeMidBody, httplib::Response& response);

}  // namespace tarlo::emulator::detail
