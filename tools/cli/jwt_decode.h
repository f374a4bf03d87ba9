// Reading a compact JWT back into its header and payload texts (for `tarlo jwt`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarlo::cli {

/// The decoded header and payload of a compact JWT; no value when it is not one.
struct DecodedJWT {
    std::string header;
    std::string payload;
};
std::optional<DecodedJWT> decodeJWT(std::string_view token);

}  // namespace tarlo::cli
