/*
 * Makes, checks, writes and reads the user's files with POSIX calls. makePrivateFolder makes the
 * parents with the recursive makeFolders, then checks the folder with isPrivateFolder. replaceFile
 * writes a hidden file beside the target and renames it over the target;
 * removeReplacementLeftovers finds such files again by the same name pattern, built from
 * kSuffixLetters and kSuffixLength. readFile opens without blocking, refuses anything but a
 * regular file, and leaves the reading to readOpenFile.
 */
#include "platform/linux/user_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace tarlo::platform::linux_adapter {

namespace {

// Examples: "/a/b" gives "/a", "/a" gives "/", "/" gives "/" and "b" gives ".". The root being its
// own parent is what ends makeFolders' recursion.
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A short write continues from where it stopped and EINTR is retried; a write of zero bytes counts
// as failure, so the loop cannot spin.
bool writeAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

constexpr char kSuffixLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 12;

std::string randomSuffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string suffix;
    for (std::size_t i = 0; i < kSuffixLength; ++i) {
        suffix.push_back(kSuffixLetters[generator() % (sizeof kSuffixLetters - 1)]);
    }
    return suffix;
}

}  // namespace

std::string describeErrno(const std::string& path) {
    return path + ": " + std::strerror(errno);
}

bool makeFolders(const std::string& path, mode_t mode, std::string* error) {
    if (path.empty() || path.front() != '/') {
        *error = "\"" + path + "\" is not an absolute path";
        return false;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            *error = path + " is not a folder";
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        *error = describeErrno(path);
        return false;
    }
    // Parents are made first, top down as the recursion returns. Example: with only /home/u
    // present, "/home/u/.local/state/tarlo" makes .local, then state, then tarlo.
    std::string parent = parentOf(path);
    if (parent != path && !makeFolders(parent, mode, error)) {
        return false;
    }
    // EEXIST is tolerated for a folder that was made meanwhile; the stat after it confirms that a
    // folder is really there.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        *error = describeErrno(path);
        return false;
    }
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = path + " is not a folder";
        return false;
    }
    return true;
}

bool isPrivateFolder(const std::string& path, std::string* error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        *error = describeErrno(path);
        return false;
    }
    // lstat keeps a symbolic link from passing S_ISDIR. Mask 077 covers every group and other bit:
    // 0700 passes, while 0750 or 0701 fails.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        *error = path + " is not a folder that only this user can reach (it must be a folder " +
                 "owned by the user, mode 0700)";
        return false;
    }
    return true;
}

bool makePrivateFolder(const std::string& path, std::string* error) {
    if (!makeFolders(parentOf(path), 0700, error)) {
        return false;
    }
    // EEXIST falls through to the check, which alone decides for a folder that already exists.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = describeErrno(path);
        return false;
    }
    return isPrivateFolder(path, error);
}

bool replaceFile(const std::string& path, std::string_view contents, mode_t mode,
                 std::string* error) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // Example: "/d/key" gives "/d/.key.<12 letters>.new". O_EXCL never opens an existing file,
        // so EEXIST tries a new suffix, at most 8 times; any other error stops at once.
        temporary = parentOf(path) + "/." + path.substr(path.find_last_of('/') + 1) + "." +
                    randomSuffix() + ".new";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        *error = describeErrno(temporary);
        return false;
    }
    // The umask may have taken bits away; the file gets exactly the mode asked for.
    bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
    if (!written) {
        *error = describeErrno(temporary);
    }
    // A close failure is reported only when nothing failed earlier, so the first reason is the one
    // kept.
    if (::close(fd) != 0 && written) {
        *error = describeErrno(temporary);
        written = false;
    }
    // When writing failed, the reason is already set; only a failed rename sets it here. The new
    // file is removed in both cases.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (written) {
            *error = describeErrno(path);
        }
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int folder = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If the folder cannot be opened or flushed, the replacement still succeeds, because the
    // rename has already been done.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

bool removeReplacementLeftovers(const std::string& path, std::string* error) {
    const std::string folder = parentOf(path);
    // replaceFile's names: "." + the file's name + "." + the random suffix + ".new".
    const std::string prefix = "." + path.substr(path.find_last_of('/') + 1) + ".";
    const std::string ending = ".new";
    DIR* entries = ::opendir(folder.c_str());
    if (entries == nullptr) {
        *error = describeErrno(folder);
        return false;
    }
    bool removed = true;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        // Only names of exactly replaceFile's shape match. For "/d/key" that is ".key." (5
        // characters), 12 suffix letters and ".new" (4 characters): 21 in all.
        if (name.size() != prefix.size() + kSuffixLength + ending.size() ||
            name.substr(0, prefix.size()) != prefix ||
            name.substr(prefix.size() + kSuffixLength) != ending ||
            name.substr(prefix.size(), kSuffixLength).find_first_not_of(kSuffixLetters) !=
                std::string_view::npos) {
            continue;
        }
        const std::string leftover = folder + "/" + std::string(name);
        struct stat info {};
        if (::lstat(leftover.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::getuid()) {
            continue;
        }
        // A file that is already gone is not an error. Only the first failure is recorded, but the
        // loop still tries to remove the rest.
        if (::unlink(leftover.c_str()) != 0 && errno != ENOENT && removed) {
            *error = describeErrno(leftover);
            removed = false;
        }
    }
    ::closedir(entries);
    return removed;
}

FileRead readOpenFile(int fd, std::size_t limit, std::string* contents, std::string* error) {
    contents->clear();
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // pread reads from byte 0 whatever the descriptor's position is, and it does not move that
        // position.
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = std::strerror(errno);
            return FileRead::failed;
        }
        if (n == 0) {
            return FileRead::ok;
        }
        // Checked before appending, so `contents` never goes beyond `limit`, and a file of exactly
        // `limit` bytes is ok. Example: with limit 4096 and a file of 5000 bytes, the first read
        // brings 4096 and the second 904, and 5000 > 4096 gives tooLarge.
        if (contents->size() + static_cast<std::size_t>(n) > limit) {
            *error = "larger than " + std::to_string(limit) + " bytes";
            return FileRead::tooLarge;
        }
        contents->append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

FileRead readFile(const std::string& path, std::size_t limit, std::string* contents,
                  std::string* error) {
    // O_NONBLOCK: a FIFO (or a device) under the name must not hold the reader; only a regular
    // file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return FileRead::missing;
        }
        *error = describeErrno(path);
        return FileRead::failed;
    }
    struct stat info {};
    // fstat checks the file that was actually opened, not the name. open follows symbolic links,
    // so a link to a regular file is read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return FileRead::failed;
    }
    std::string reason;
    auto outcome = readOpenFile(fd, limit, contents, &reason);
    ::close(fd);
    if (outcome != FileRead::ok) {
        *error = path + ": " + reason;
    }
    return outcome;
}

}  // namespace tarlo::platform::linux_adapter
