// The journal of pending round trips of one bundle identifier: a file
// $XDG_STATE_HOME/tarlo/pending/<bundle>.json (default ~/.local/state), mode 0600 in folders
// of mode 0700 that only the user can reach, replaced atomically. A lock file beside it, held
// with flock(2) by whoever owns the entry (the process waiting for the wallet, or the process
// resuming it), keeps two processes from finishing the same round trip; the lock ends with the
// process, so a crashed owner never keeps it. On Windows the folder is
// %LOCALAPPDATA%\tarlo\pending, and the lock is a LockFileEx lock on the lock file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/pending_entry.h"

namespace tarlo::detail {

class PendingJournal {
public:
    /// What claiming the journal gave.
    enum class Claim { claimed, busy, failed };

    /// The journal's folder: $XDG_STATE_HOME/tarlo/pending, or ~/.local/state/tarlo/pending
    /// (Windows: %LOCALAPPDATA%/tarlo/pending).
    static std::optional<std::string> folder();

    /// Takes the journal of `bundleId` (made, with its folders, when missing) and its lock,
    /// without waiting: busy when another owner holds it, failed with the reason when the
    /// folder is missing, unsafe (reachable by others, owned by another user, a symbolic
    /// link) or cannot be made. The bundle identifier only ever names a file inside the
    /// folder: one that is not a plain file name is replaced by a digest.
    static Claim claim(const std::string& bundleId, std::unique_ptr<PendingJournal>* journal,
                       std::string* error);
    /// The same in an explicit folder (tests).
    static Claim claimIn(const std::string& folder, const std::string& bundleId,
                         std::unique_ptr<PendingJournal>* journal, std::string* error);

    /// Releases the lock; the entry stays.
    ~PendingJournal();
    PendingJournal(const PendingJournal&) = delete;
    PendingJournal& operator=(const PendingJournal&) = delete;

    /// Replaces the entry atomically (write, fsync, rename), after removing the new files that
    /// an owner killed before its rename left beside it.
    bool write(const PendingEntry& entry, std::string* error);

    enum class Read { ok, missing, unreadable };
    /// Reads the entry. unreadable, with the reason, for a file that is not a plain file of
    /// this user with mode 0600 or less, or is not a complete entry of the bundle.
    Read read(PendingEntry* entry, std::string* error) const;

    /// Removes the entry (a missing one is no failure) and the new files that an owner killed
    /// before its rename left beside it.
    bool remove(std::string* error);

    const std::string& path() const { return path_; }
    const std::string& bundleId() const { return bundleId_; }

private:
    /// The open lock file that holds the lock: a descriptor on Linux, a HANDLE on Windows.
    using LockFile = std::intptr_t;

    PendingJournal(std::string bundleId, std::string path, LockFile lockFile);

    std::string bundleId_;
    std::string path_;
    LockFile lockFile_;
};

}  // namespace tarlo::detail
