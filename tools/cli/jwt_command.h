// `tarlo jwt`: the sign form of an address and sign items, and its JWT, made offline exactly as
// the sign-with-items flow makes them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarlo/sign/hash_data.h"

namespace tarlo::cli {

/// One item option in command-line order: its name without dashes ("auth", "transaction",
/// "message" or "memo") and its value.
using ItemArgument = std::pair<std::string, std::string>;

/// The sign items of the item options, in order. `--memo TEXT:THEME` belongs to the item just
/// before it; `--message TYPE:VALUE:NAME[,TYPE:VALUE:NAME...]` is one structured-message item.
/// A backslash takes the next character literally (`\:`, `\,`, `\\`); otherwise a memo's theme
/// follows its last ":", and a field's type ends at its first ":" and its name follows its last.
/// Throws UsageError for anything else.
std::vector<std::shared_ptr<HashData>> makeSignItems(const std::vector<ItemArgument>& arguments);

struct JwtOptions {
    std::optional<std::string> key;
    std::optional<std::string> keyFile;
    std::string address;
    std::vector<ItemArgument> items;
};

/// Prints the token alone on the first line, then "header: " and "payload: " with the decoded
/// JSON. Throws UsageError when the key is missing or empty, there is no item, an item is
/// malformed, or the address or an item is not valid UTF-8.
int runJwt(const JwtOptions& options);

}  // namespace tarlo::cli
