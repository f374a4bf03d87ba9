#include "platform/linux/store/plaintext_file_token_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "store/token_file.h"

namespace tarlo::platform::linux_adapter {

namespace {

/// A file descriptor closed on scope exit.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    int get() const { return fd_; }
    /// Gives the descriptor up without closing it.
    void release() { fd_ = -1; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Closes now and reports close's own failure (a delayed write error).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

/// A text wiped from memory when it goes.
struct WipedText {
    std::string text;
    ~WipedText() {
        if (!text.empty()) {
            OPENSSL_cleanse(text.data(), text.size());
        }
    }
};

TokenStoreError error(TokenStoreErrorCode code, std::string message) {
    return TokenStoreError(code, std::move(message));
}

std::string describeErrno(const std::string& what, int number) {
    return what + ": " + std::strerror(number);
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

/// Checks that an open folder or file belongs to this user and that nobody else can reach it.
std::optional<TokenStoreError> checkPrivate(const struct stat& info, const std::string& path,
                                            bool folder) {
    if (info.st_uid != ::geteuid()) {
        return error(TokenStoreErrorCode::insecure,
                     path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")");
    }
    if ((info.st_mode & 077) != 0) {
        return error(TokenStoreErrorCode::insecure,
                     path + " can be reached by other users (mode " + octal(info.st_mode) +
                         "); make it private with chmod " + (folder ? "700" : "600"));
    }
    return std::nullopt;
}

/// Creates the missing folders of `path`, each with mode 0700.
std::optional<TokenStoreError> createFolders(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return error(errno == ENOSPC || errno == EROFS || errno == EACCES
                             ? TokenStoreErrorCode::failed
                             : TokenStoreErrorCode::unavailable,
                         describeErrno("cannot create the folder " + partial.string(), errno));
        }
    }
    return std::nullopt;
}

/// Opens the store's folder and checks it. `missing` tells whether it did not exist (then the
/// descriptor is closed and no error is returned).
std::optional<TokenStoreError> openFolder(const std::filesystem::path& directory, Descriptor& fd,
                                          bool& missing) {
    missing = false;
    if (directory.empty()) {
        return error(TokenStoreErrorCode::unavailable,
                     "no folder for the token files: neither XDG_STATE_HOME nor a home folder is "
                     "known");
    }
    int opened = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
        if (errno == ENOENT) {
            missing = true;
            return std::nullopt;
        }
        if (errno == ELOOP || errno == ENOTDIR) {
            return error(TokenStoreErrorCode::insecure,
                         directory.string() + " is not a folder (a symbolic link or a file)");
        }
        return error(TokenStoreErrorCode::unavailable,
                     describeErrno("cannot open the folder " + directory.string(), errno));
    }
    fd.reset(opened);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return error(TokenStoreErrorCode::failed, describeErrno(directory.string(), errno));
    }
    return checkPrivate(info, directory.string(), /*folder=*/true);
}

std::string randomSuffix() {
    unsigned char bytes[8] = {};
    std::size_t have = 0;
    while (have < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0xF]);
    }
    return text;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// The name of a temporary file of the entry `name`: "." + name + ".tmp-" + 16 hex digits.
std::string temporaryPrefix(const std::string& name) {
    return "." + name + ".tmp-";
}

bool isTemporaryOf(std::string_view candidate, const std::string& prefix) {
    return candidate.size() == prefix.size() + 16 && candidate.substr(0, prefix.size()) == prefix &&
           candidate.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

/// Removes the temporary files of the entry `name` that writers killed between their write and
/// their rename left behind, each holding a whole session. A writer holds its temporary file
/// locked (flock) until the rename, so a file nobody holds is a leftover; one a writer of
/// another process still holds stays. The first failure to remove one, if any.
std::optional<TokenStoreError> removeLeftovers(int folder, const std::filesystem::path& directory,
                                               const std::string& name) {
    Descriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
    if (entries == nullptr) {
        return error(TokenStoreErrorCode::failed,
                     describeErrno("cannot list " + directory.string(), errno));
    }
    listing.release();  // the listing owns it now
    const std::string prefix = temporaryPrefix(name);
    std::optional<TokenStoreError> failure;
    while (const dirent* entry = ::readdir(entries)) {
        if (!isTemporaryOf(entry->d_name, prefix)) {
            continue;
        }
        // Opened for writing: on NFS, flock is emulated with a byte-range lock, and an exclusive
        // one needs a file open for writing.
        Descriptor file(
            ::openat(folder, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        struct stat named {};
        if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_uid != ::geteuid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;  // not a file of ours, or a writer is at work on it
        }
        // The name still names the file that was found free.
        if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
            continue;
        }
        if (::unlinkat(folder, entry->d_name, 0) != 0 && errno != ENOENT && !failure) {
            failure = error(
                TokenStoreErrorCode::failed,
                describeErrno("cannot remove the leftover " + (directory / entry->d_name).string(),
                              errno));
        }
    }
    ::closedir(entries);
    return failure;
}

}  // namespace

PlaintextFileTokenStore::PlaintextFileTokenStore(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

std::filesystem::path PlaintextFileTokenStore::defaultDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::filesystem::path(state) / "tarlo";
    }
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] == '/') {
        home = variable;
    } else {
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
    }
    if (home.empty()) {
        return {};
    }
    return std::filesystem::path(home) / ".local" / "state" / "tarlo";
}

std::string PlaintextFileTokenStore::description() const {
    return "plain-text files in " + directory_.string();
}

std::optional<TokenStoreError> PlaintextFileTokenStore::save(const TokenStoreKey& key,
                                                             const StoredSession& session) {
    WipedText contents;
    if (auto written = detail::writeTokenFile(key, session)) {
        contents.text = std::move(*written);
    } else {
        return error(TokenStoreErrorCode::failed,
                     "the session cannot be written as JSON, or is larger than " +
                         std::to_string(detail::kTokenFileLimit) + " bytes");
    }
    if (!directory_.empty()) {
        if (auto failure = createFolders(directory_)) {
            return failure;
        }
    }
    Descriptor folder;
    bool missing = false;
    if (auto failure = openFolder(directory_, folder, missing)) {
        return failure;
    }
    if (missing) {
        return error(TokenStoreErrorCode::failed, directory_.string() + " vanished");
    }
    const std::string name = detail::tokenFileName(key);
    // What an earlier writer killed before its rename left goes first; it may be all that
    // stands between this save and a full disk.
    removeLeftovers(folder.get(), directory_, name);
    const std::string temporary = temporaryPrefix(name) + randomSuffix();
    const std::string path = (directory_ / name).string();
    Descriptor file(::openat(folder.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return error(TokenStoreErrorCode::failed,
                     describeErrno("cannot create a file in " + directory_.string(), errno));
    }
    // Held until the rename (by a second descriptor, as closing the first reports a delayed
    // write error): a file held so is at work, never a leftover.
    ::flock(file.get(), LOCK_EX | LOCK_NB);
    Descriptor held(::dup(file.get()));
    auto fail = [&](const std::string& what) {
        int number = errno;
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return error(TokenStoreErrorCode::failed, describeErrno(what + " " + path, number));
    };
    if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), contents.text) ||
        ::fsync(file.get()) != 0 || !file.close()) {
        return fail("cannot write");
    }
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        return fail("cannot replace");
    }
    ::fsync(folder.get());  // the rename itself reaches the disk
    return std::nullopt;
}

TokenStoreResult<StoredSession> PlaintextFileTokenStore::load(const TokenStoreKey& key) {
    const std::string name = detail::tokenFileName(key);
    const std::string path = (directory_ / name).string();
    auto notFound = [&] { return error(TokenStoreErrorCode::notFound, "no token file " + path); };
    Descriptor folder;
    bool missing = false;
    if (auto failure = openFolder(directory_, folder, missing)) {
        return *failure;
    }
    if (missing) {
        return notFound();
    }
    // O_NONBLOCK: a FIFO planted under the entry's name must not hold the reader.
    Descriptor file(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT) {
            return notFound();
        }
        if (errno == ELOOP) {
            return error(TokenStoreErrorCode::insecure, path + " is a symbolic link");
        }
        return error(TokenStoreErrorCode::failed, describeErrno("cannot open " + path, errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return error(TokenStoreErrorCode::failed, describeErrno(path, errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return error(TokenStoreErrorCode::insecure, path + " is not a regular file");
    }
    if (auto failure = checkPrivate(info, path, /*folder=*/false)) {
        return *failure;
    }
    if (static_cast<std::uint64_t>(info.st_size) > detail::kTokenFileLimit) {
        return error(
            TokenStoreErrorCode::corrupt,
            path + " is larger than " + std::to_string(detail::kTokenFileLimit) + " bytes");
    }
    WipedText contents;
    contents.text.resize(detail::kTokenFileLimit + 1);
    std::size_t have = 0;
    while (have < contents.text.size()) {
        ssize_t n = ::read(file.get(), contents.text.data() + have, contents.text.size() - have);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return error(TokenStoreErrorCode::failed, describeErrno("cannot read " + path, errno));
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    auto result = detail::readTokenFile(std::string_view(contents.text.data(), have), key);
    if (!result.ok()) {
        return error(result.error().code(), result.error().message() + " (" + path + ")");
    }
    return result;
}

std::optional<TokenStoreError> PlaintextFileTokenStore::remove(const TokenStoreKey& key) {
    Descriptor folder;
    bool missing = false;
    auto failure = openFolder(directory_, folder, missing);
    if (failure && !folder) {
        return failure;
    }
    // A folder that others can reach still loses the entry: removing it only narrows exposure.
    if (missing) {
        return std::nullopt;
    }
    const std::string name = detail::tokenFileName(key);
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return error(TokenStoreErrorCode::failed,
                     describeErrno("cannot remove " + (directory_ / name).string(), errno));
    }
    // A writer killed before its rename left the whole session in its temporary file.
    auto leftover = removeLeftovers(folder.get(), directory_, name);
    ::fsync(folder.get());
    return leftover;
}

}  // namespace tarlo::platform::linux_adapter
