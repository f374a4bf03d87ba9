// The stored form of a session, read from an already parsed JSON value.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "tarlo/store/stored_session.h"

namespace tarlo::detail {

/// StoredSession::fromJSON on a parsed value.
std::optional<StoredSession> decodeStoredSession(const nlohmann::json& json);

}  // namespace tarlo::detail
