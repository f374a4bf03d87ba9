// The token that the sign-with-items flows have the wallet sign.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarlo/auth/completion.h"
#include "tarlo/sign/hash_data.h"

namespace tarlo::detail {

/// The sign form of the address and the items as a JWT keyed with TarloApp::jwtSigningKey(). No
/// value when it cannot be made; `completionHandler` has learnt why then, on this thread.
std::optional<std::string> signToken(std::string address,
                                     const std::vector<std::shared_ptr<HashData>>& items,
                                     const CompletionHandler& completionHandler);

}  // namespace tarlo::detail
