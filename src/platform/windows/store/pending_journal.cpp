// The journal of pending round trips on Windows: the same files as on Linux, in
// %LOCALAPPDATA%\tarlo\pending. The lock is LockFileEx's on the lock file, which Windows ends with
// the handle, so with the process; the entry is replaced by writing a new file beside it and moving
// it over the old one (MoveFileExW), so that a reader sees the old entry or the new one.
//
// The folders are made inside the user's local application data folder, which only the user (and
// the system's administrators) can reach; each one is checked to be a real folder, never a link or
// junction to somewhere else, and the files to be plain files.
#include <windows.h>

#include "auth/pending_journal.h"
#include "platform/file_names.h"
#include "platform/windows/known_folders.h"
#include "platform/windows/wide_text.h"

namespace tarlo::detail {

namespace {

namespace wa = platform::windows_adapter;

std::string describe(const std::string& path, DWORD code = GetLastError()) {
    return wa::describeWindowsError(path, code);
}

std::optional<std::wstring> widePath(const std::string& path, std::string* error) {
    auto wide = wa::wideText(path);
    if (!wide) {
        *error = "the path is not UTF-8: " + path;
    }
    return wide;
}

/// Makes the folder if it is missing (its parent must exist), and checks that it is a real folder.
bool makeFolder(const std::string& path, std::string* error) {
    const auto wide = widePath(path, error);
    if (!wide) {
        return false;
    }
    if (!CreateDirectoryW(wide->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = describe(path);
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = describe(path);
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        *error = path + " is not a real folder (a file, a link or a junction)";
        return false;
    }
    return true;
}

/// Whether the open handle is a plain file on a disk: not a folder, a link, a device or a pipe.
bool isPlainFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

/// Opens a file of the journal, never following a link: FILE_FLAG_OPEN_REPARSE_POINT opens a
/// link itself, which isPlainFile then refuses.
HANDLE openFile(const std::wstring& path, DWORD access, DWORD sharing, DWORD disposition) {
    return CreateFileW(path.c_str(), access, sharing, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

/// The one name of the new file that write() moves over the entry: only the lock's owner writes.
std::string replacementOf(const std::string& path) {
    return path + ".new";
}

bool removeFile(const std::string& path, std::string* error) {
    const auto wide = widePath(path, error);
    if (!wide) {
        return false;
    }
    if (!DeleteFileW(wide->c_str())) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            *error = describe(path, code);
            return false;
        }
    }
    return true;
}

bool writeAll(HANDLE file, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

std::optional<std::string> PendingJournal::folder() {
    auto local = wa::localApplicationDataFolder();
    if (!local) {
        return std::nullopt;
    }
    return *local + "/tarlo/pending";
}

PendingJournal::Claim PendingJournal::claim(const std::string& bundleId,
                                            std::unique_ptr<PendingJournal>* journal,
                                            std::string* error) {
    auto where = folder();
    if (!where) {
        *error = "no local application data folder (FOLDERID_LocalAppData)";
        return Claim::failed;
    }
    // The folder above is checked as well: a link there could take the journal elsewhere.
    if (!makeFolder(where->substr(0, where->find_last_of('/')), error)) {
        return Claim::failed;
    }
    return claimIn(*where, bundleId, journal, error);
}

PendingJournal::Claim PendingJournal::claimIn(const std::string& folder,
                                              const std::string& bundleId,
                                              std::unique_ptr<PendingJournal>* journal,
                                              std::string* error) {
    if (!makeFolder(folder, error)) {
        return Claim::failed;
    }
    const std::string name = platform::fileNameFor(bundleId);
    if (name.empty()) {
        *error = "no file name for the bundle identifier (the digest failed)";
        return Claim::failed;
    }
    const std::string base = folder + "/" + name;
    const std::string lockPath = base + ".lock";
    const auto wideLock = widePath(lockPath, error);
    if (!wideLock) {
        return Claim::failed;
    }
    HANDLE lock = openFile(*wideLock, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
    if (lock == INVALID_HANDLE_VALUE) {
        *error = describe(lockPath);
        return Claim::failed;
    }
    if (!isPlainFile(lock)) {
        CloseHandle(lock);
        *error = lockPath + " is not a plain file";
        return Claim::failed;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        const DWORD code = GetLastError();
        CloseHandle(lock);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            return Claim::busy;
        }
        *error = describe(lockPath, code);
        return Claim::failed;
    }
    journal->reset(new PendingJournal(bundleId, base + ".json", reinterpret_cast<LockFile>(lock)));
    return Claim::claimed;
}

PendingJournal::PendingJournal(std::string bundleId, std::string path, LockFile lockFile)
    : bundleId_(std::move(bundleId)), path_(std::move(path)), lockFile_(lockFile) {}

PendingJournal::~PendingJournal() {
    CloseHandle(reinterpret_cast<HANDLE>(lockFile_));  // ends the lock
}

bool PendingJournal::write(const PendingEntry& entry, std::string* error) {
    auto text = encodePendingEntry(entry);
    if (!text) {
        *error =
            "the round trip cannot be written to the journal (a text that is not UTF-8, or "
            "too large)";
        return false;
    }
    const std::string replacement = replacementOf(path_);
    const auto wideReplacement = widePath(replacement, error);
    const auto widePath_ = widePath(path_, error);
    if (!wideReplacement || !widePath_) {
        return false;
    }
    // What a writer killed before its move left is replaced (this owner is the only writer).
    HANDLE file = openFile(*wideReplacement, GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        *error = describe(replacement);
        return false;
    }
    bool written = isPlainFile(file) && writeAll(file, *text) && FlushFileBuffers(file);
    if (!written) {
        *error = describe(replacement);
    }
    CloseHandle(file);
    if (written && !MoveFileExW(wideReplacement->c_str(), widePath_->c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = describe(path_);
        written = false;
    }
    if (!written) {
        std::string ignored;
        removeFile(replacement, &ignored);
    }
    return written;
}

PendingJournal::Read PendingJournal::read(PendingEntry* entry, std::string* error) const {
    const auto wide = widePath(path_, error);
    if (!wide) {
        return Read::unreadable;
    }
    HANDLE file = openFile(*wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return Read::missing;
        }
        *error = describe(path_, code);
        return Read::unreadable;
    }
    std::string contents;
    std::string reason;
    LARGE_INTEGER size{};
    if (!isPlainFile(file)) {
        reason = "is not a plain file";
    } else if (!GetFileSizeEx(file, &size)) {
        reason = describe("its size");
    } else if (static_cast<unsigned long long>(size.QuadPart) > kPendingEntryLimit) {
        reason = "is larger than " + std::to_string(kPendingEntryLimit) + " bytes";
    } else {
        contents.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        if (!contents.empty() &&
            (!ReadFile(file, contents.data(), static_cast<DWORD>(contents.size()), &got, nullptr) ||
             got != contents.size())) {
            reason = describe("reading it");
        }
    }
    CloseHandle(file);
    if (!reason.empty()) {
        *error = path_ + " " + reason;
        return Read::unreadable;
    }
    auto decoded = decodePendingEntry(contents, bundleId_, &reason);
    if (!decoded) {
        *error = path_ + " " + reason;
        return Read::unreadable;
    }
    *entry = std::move(*decoded);
    return Read::ok;
}

bool PendingJournal::remove(std::string* error) {
    // A writer killed before its move left a copy of the entry beside it.
    return removeFile(path_, error) && removeFile(replacementOf(path_), error);
}

}  // namespace tarlo::detail
