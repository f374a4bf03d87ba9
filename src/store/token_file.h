// The plain-text token file's name and contents, apart from the file system: one session with
// the key it belongs to, so a file renamed or copied to another key's name is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarlo/store/token_store.h"

namespace tarlo::detail {

/// Files larger than this are refused unread.
inline constexpr std::size_t kTokenFileLimit = 64 * 1024;

/// "session-" + 32 hex digits of SHA-256 over the client id, a NUL and the bundle id + ".json":
/// no text of the key reaches the file system's name space.
std::string tokenFileName(const TokenStoreKey& key);

/// {"client_id":...,"bundle_id":...,"session":<StoredSession::toJSON()>} and a newline; no value
/// when the session cannot be written or the text would exceed kTokenFileLimit.
std::optional<std::string> writeTokenFile(const TokenStoreKey& key, const StoredSession& session);

/// Reads a file's bytes: corrupt for anything but the form above (too large, not UTF-8 JSON, a
/// session that does not read), and for a file that names another key.
TokenStoreResult<StoredSession> readTokenFile(std::string_view bytes, const TokenStoreKey& key);

}  // namespace tarlo::detail
