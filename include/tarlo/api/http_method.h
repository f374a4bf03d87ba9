// HTTP verbs of the wallet service's endpoints.
#pragma once

#include <optional>
#include <string_view>

namespace tarlo {

enum class HTTPMethod { get, post, put, delete_ };

/// "GET", "POST", "PUT" or "DELETE".
constexpr std::string_view rawValue(HTTPMethod method) {
    switch (method) {
        case HTTPMethod::get:
            return "GET";
        case HTTPMethod::post:
            return "POST";
        case HTTPMethod::put:
            return "PUT";
        case HTTPMethod::delete_:
            return "DELETE";
    }
    return "GET";
}

/// The verb for one of the four texts, matched exactly; no value for any other text.
constexpr std::optional<HTTPMethod> httpMethodFromRawValue(std::string_view text) {
    for (auto method : {HTTPMethod::get, HTTPMethod::post, HTTPMethod::put, HTTPMethod::delete_}) {
        if (rawValue(method) == text) {
            return method;
        }
    }
    return std::nullopt;
}

}  // namespace tarlo
