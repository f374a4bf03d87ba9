// The token store in plain-text files: one file per key, mode 0600, in a folder of mode 0700 that
// belongs to the user. Used only when the host asks for it by name.
#pragma once

#include <filesystem>

#include "tarlo/store/token_store.h"

namespace tarlo::platform::linux_adapter {

class PlaintextFileTokenStore final : public TokenStore {
public:
    /// `directory` empty: no folder could be found; every operation then fails (unavailable).
    explicit PlaintextFileTokenStore(std::filesystem::path directory);

    /// "tarlo" under $XDG_STATE_HOME when it is an absolute path, else under ~/.local/state;
    /// empty when there is no home folder either.
    static std::filesystem::path defaultDirectory();
    const std::filesystem::path& directory() const { return directory_; }

    /// Creates the folder (and missing parents) with mode 0700, writes a new file of mode 0600
    /// beside the entry, flushes it and renames it over the entry: a reader sees the old entry
    /// or the new one, never a part. Refuses (insecure) a folder that is a symbolic link, belongs
    /// to someone else or that others can reach. The new file stays locked (flock) until it is
    /// renamed; the key's temporary files that nobody holds (a writer killed before its rename
    /// left them) are removed first.
    std::optional<TokenStoreError> save(const TokenStoreKey& key,
                                        const StoredSession& session) override;
    /// Refuses (insecure) a file that is a symbolic link or not a regular file, belongs to
    /// someone else or that others can read or write; corrupt for one that does not read.
    TokenStoreResult<StoredSession> load(const TokenStoreKey& key) override;
    /// Removes the entry and the key's temporary files that nobody holds, so that no file
    /// keeps the session; failed when one of them cannot be removed.
    std::optional<TokenStoreError> remove(const TokenStoreKey& key) override;

    bool isPlaintext() const override { return true; }
    std::string description() const override;

private:
    std::filesystem::path directory_;
};

}  // namespace tarlo::platform::linux_adapter
