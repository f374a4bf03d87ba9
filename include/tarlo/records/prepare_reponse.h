// The answer of the prepare endpoint that registers a login or sign request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tarlo/export.h"

namespace tarlo {

/// A plain value with a JSON reader only.
class TARLO_EXPORT PrepareReponse {
public:
    /// A registered request: its id and its lifetime in seconds.
    PrepareReponse(std::string requestId, double expiresIn)
        : requestId_(std::move(requestId)), expiresIn_(expiresIn) {}

    /// The id the wallet service gave the request.
    const std::string& requestId() const { return requestId_; }
    /// Lifetime of the registered request in seconds.
    double expiresIn() const { return expiresIn_; }

    /// The longest request id accepted from the wallet service, in bytes. Ids are short tokens;
    /// the bound keeps the deep link that carries one far below what a process's arguments may
    /// hold.
    static constexpr std::size_t maximumRequestIdLength = 1024;

    /// Reads "request_id" (string) and "expires_in" (number), both required. Fails for a
    /// request id that is empty, longer than maximumRequestIdLength or holds a NUL character,
    /// and for a negative lifetime.
    static std::optional<PrepareReponse> decode(const nlohmann::json& json);

private:
    std::string requestId_;
    double expiresIn_;
};

}  // namespace tarlo
