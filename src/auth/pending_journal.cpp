/*
 * Keeps one bundle's pending entry in a file under the user's state folder, guarded by an flock on
 * a lock file beside it. claim or claimIn makes the private folders, then opens and locks the lock
 * file without waiting. Only on success does it hand out a PendingJournal, which owns the lock
 * descriptor until it is destroyed. write, read and remove then act on the .json file, relying on
 * that lock to be its only writer.
 */
#include "auth/pending_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_names.h"
#include "platform/linux/base_directories.h"
#include "platform/linux/user_files.h"

namespace tarlo::detail {

namespace lx = platform::linux_adapter;

std::optional<std::string> PendingJournal::folder() {
    // No value here means no usable state home; claim turns that into failed with a reason.
    auto state = lx::stateHome();
    if (!state) {
        return std::nullopt;
    }
    return *state + "/tarlo/pending";
}

PendingJournal::Claim PendingJournal::claim(const std::string& bundleId,
                                            std::unique_ptr<PendingJournal>* journal,
                                            std::string* error) {
    auto where = folder();
    if (!where) {
        *error = "no state folder: neither XDG_STATE_HOME nor HOME is an absolute path";
        return Claim::failed;
    }
    // The folder above is checked as well: whoever can reach it could swap the journal's.
    const std::string parent = where->substr(0, where->find_last_of('/'));
    if (!lx::makePrivateFolder(parent, error)) {
        return Claim::failed;
    }
    return claimIn(*where, bundleId, journal, error);
}

PendingJournal::Claim PendingJournal::claimIn(const std::string& folder,
                                              const std::string& bundleId,
                                              std::unique_ptr<PendingJournal>* journal,
                                              std::string* error) {
    if (!lx::makePrivateFolder(folder, error)) {
        return Claim::failed;
    }
    // The lock file and the entry share this base name, so one bundle identifier always maps to
    // one pair of files.
    const std::string base = folder + "/" + platform::fileNameFor(bundleId);
    const std::string lockPath = base + ".lock";
    // O_NOFOLLOW refuses a symbolic link at the lock path. O_CREAT makes the file with mode 0600
    // on first use.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = lx::describeErrno(lockPath);
        return Claim::failed;
    }
    struct stat info {};
    // The check runs on the open descriptor, so the file examined is the very one that gets
    // locked.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
        ::close(fd);
        *error = lockPath + " is not a plain file of this user";
        return Claim::failed;
    }
    int locked;
    // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK instead of waiting; only
    // an interrupted call is retried.
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // A busy lock leaves `error` untouched, since another owner holding it is an expected
        // case, not a fault.
        const bool busy = errno == EWOULDBLOCK;
        if (!busy) {
            *error = lx::describeErrno(lockPath);
        }
        ::close(fd);
        return busy ? Claim::busy : Claim::failed;
    }
    // The journal takes over fd, and the lock lasts until its destructor closes it.
    journal->reset(new PendingJournal(bundleId, base + ".json", fd));
    return Claim::claimed;
}

PendingJournal::PendingJournal(std::string bundleId, std::string path, LockFile lockFile)
    : bundleId_(std::move(bundleId)), path_(std::move(path)), lockFile_(lockFile) {}

PendingJournal::~PendingJournal() {
    ::close(static_cast<int>(lockFile_));  // ends the lock
}

bool PendingJournal::write(const PendingEntry& entry, std::string* error) {
    auto text = encodePendingEntry(entry);
    if (!text) {
        *error =
            "the round trip cannot be written to the journal (a text that is not UTF-8, or "
            "too large)";
        return false;
    }
    // What a writer killed before its rename left goes first (this owner is the only writer).
    std::string ignored;
    // A failure to remove leftovers is ignored; only replaceFile's result decides what write
    // returns.
    lx::removeReplacementLeftovers(path_, &ignored);
    return lx::replaceFile(path_, *text, 0600, error);
}

PendingJournal::Read PendingJournal::read(PendingEntry* entry, std::string* error) const {
    // O_NONBLOCK keeps the open from hanging on a FIFO placed at the path; the fstat check below
    // then refuses it.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // A missing file means no round trip is pending, not an error.
        if (errno == ENOENT) {
            return Read::missing;
        }
        *error = lx::describeErrno(path_);
        return Read::unreadable;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0) {
        ::close(fd);
        *error = path_ + " is not a plain file that only this user can read (mode 0600)";
        return Read::unreadable;
    }
    std::string contents;
    std::string reason;
    // Reading is capped at kPendingEntryLimit, the largest size decodePendingEntry accepts.
    auto outcome = lx::readOpenFile(fd, kPendingEntryLimit, &contents, &reason);
    ::close(fd);
    if (outcome != lx::FileRead::ok) {
        *error = path_ + ": " + reason;
        return Read::unreadable;
    }
    // Decoding also checks that the entry names this journal's bundle identifier.
    auto decoded = decodePendingEntry(contents, bundleId_, &reason);
    if (!decoded) {
        *error = path_ + " " + reason;
        return Read::unreadable;
    }
    *entry = std::move(*decoded);
    return Read::ok;
}

bool PendingJournal::remove(std::string* error) {
    // ENOENT counts as success, so removing an entry twice is no failure.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        *error = lx::describeErrno(path_);
        return false;
    }
    // A writer killed before its rename left a copy of the entry beside it.
    return lx::removeReplacementLeftovers(path_, error);
}

}  // namespace tarlo::detail
