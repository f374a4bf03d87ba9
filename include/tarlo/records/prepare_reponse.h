// The answer of the prepare endpoint that registers a login or sign request.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tarlo/export.h"

namespace tarlo {

/// A plain value with a JSON reader only.
class TARLO_EXPORT PrepareReponse {
public:
    PrepareReponse(std::string requestId, double expiresIn)
        : requestId_(std::move(requestId)), expiresIn_(expiresIn) {}

    const std::string& requestId() const { return requestId_; }
    /// Lifetime of the registered request in seconds.
    double expiresIn() const { return expiresIn_; }

    /// Reads "request_id" (string) and "expires_in" (number), both required.
    static std::optional<PrepareReponse> decode(const nlohmann::json& json);

private:
    std::string requestId_;
    double expiresIn_;
};

}  // namespace tarlo
