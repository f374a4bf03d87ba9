// Folders and files of the user: made with the right modes, checked before they are trusted,
// and replaced atomically.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarlo::platform::linux_adapter {

/// Makes the folder and its missing parents (each new one with `mode`, as the XDG convention
/// asks: 0700). False, with the reason in `error`, when one cannot be made or is not a folder.
bool makeFolders(const std::string& path, mode_t mode, std::string* error);

/// Makes the folder (and its missing parents, mode 0700) and checks that only this user can reach
/// it: a real folder (not a symbolic link), owned by the user, with no access for group or
/// others. An existing folder's mode is never changed. False, with the reason, otherwise.
bool makePrivateFolder(const std::string& path, std::string* error);

/// Whether `path` is a real folder owned by the user with no access for group or others.
bool isPrivateFolder(const std::string& path, std::string* error);

/// Writes `contents` to `path` atomically: a new file beside it (mode `mode`) is written,
/// flushed to disk and renamed over `path`, so that readers see the old file or the new one and
/// never a part. Nothing is left behind on failure. False, with the reason, on failure.
bool replaceFile(const std::string& path, std::string_view contents, mode_t mode,
                 std::string* error);

/// Removes the files that replaceFile(path, ...) left beside `path` when its process was killed
/// before the rename. Only for a caller that no other writer of `path` runs beside (it holds the
/// path's lock): a file still being written would go as well. False, with the reason, when one
/// cannot be removed.
bool removeReplacementLeftovers(const std::string& path, std::string* error);

/// What reading a file gave.
enum class FileRead { ok, missing, tooLarge, failed };

/// Reads the whole file, at most `limit` bytes (a larger file gives tooLarge). Only a regular
/// file is read: anything else (a FIFO, a device, a folder) fails at once, without blocking.
FileRead readFile(const std::string& path, std::size_t limit, std::string* contents,
                  std::string* error);

/// Reads an open file from its start, at most `limit` bytes.
FileRead readOpenFile(int fd, std::size_t limit, std::string* contents, std::string* error);

/// "path: reason" for the current errno.
std::string describeErrno(const std::string& path);

}  // namespace tarlo::platform::linux_adapter
