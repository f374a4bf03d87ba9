/*
 * Keeps a snapshot of one user file so that its text can be replaced and later put back, with a
 * symbolic link at the path kept a link. save records the path, follows any chain of links to the
 * file that is actually written (target_), and stores that file's text, whether it existed and its
 * permission bits. write, keepLink and restore all act on that snapshot, so save must come first.
 * A link is put back by making a new link under a random name in the same folder and renaming it
 * over the path.
 */
#include "desktop/saved_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "platform/linux/user_files.h"

namespace tarlo::desktop::detail {

namespace linux_adapter = platform::linux_adapter;

namespace {

// Upper bound on the bytes read from a saved file, both when saving and when keepLink copies a
// tool's output.
constexpr std::size_t kFileLimit = 4 * 1024 * 1024;
constexpr int kMostLinks = 40;  // as the kernel's own limit

// Folder part of a path: "a/b" gives "a", "/b" gives "/", and "b" with no slash gives ".".
std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// What the symbolic link at `path` says; no value when it is no link.
std::optional<std::string> readLink(const std::string& path) {
    // readlink does not end the text with a NUL, so the returned length is used to size the
    // result.
    std::string text(4096, '\0');
    ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
    // A length that fills the whole 4096-byte buffer may have been cut short, so it counts as a
    // failure rather than a shorter link text.
    if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(length));
    return text;
}

/// The file a chain of symbolic links from `path` ends at; it may not exist yet (a dangling
/// link), and is then made where the last link points.
std::optional<std::string> endOfLinks(const std::string& path, std::string* error) {
    std::string current = path;
    // hop runs from 0 to kMostLinks, so up to 40 links are followed and the file they end at still
    // gets one last lstat.
    for (int hop = 0; hop <= kMostLinks; ++hop) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            // A missing file ends the walk successfully: either the path itself does not exist, or
            // the last link dangles and its target is where the file will be made.
            if (errno == ENOENT) {
                return current;
            }
            *error = linux_adapter::describeErrno(current);
            return std::nullopt;
        }
        if (!S_ISLNK(info.st_mode)) {
            return current;
        }
        auto text = readLink(current);
        if (!text || text->empty()) {
            *error = linux_adapter::describeErrno(current);
            return std::nullopt;
        }
        // A relative link text is resolved against the link's own folder: "/h/.config/x" saying
        // "../dots/x" becomes "/h/.config/../dots/x".
        current = text->front() == '/' ? *text : parentOf(current) + "/" + *text;
    }
    *error = path + ": too many levels of symbolic links";
    return std::nullopt;
}

std::string randomSuffix() {
    // Seeded once per thread, so concurrent callers never share generator state.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 12; ++i) {
        // Each of the 12 characters is one of the 36 letters and digits; sizeof counts the closing
        // NUL, hence the minus one.
        suffix.push_back(kLetters[generator() % (sizeof kLetters - 1)]);
    }
    return suffix;
}

}  // namespace

// Every field is reset first, so a reused object keeps nothing from an earlier path.
bool SavedFile::save(const std::string& path, std::string* error) {
    path_ = path;
    target_ = path;
    linkText_.reset();
    contents_.clear();
    existed_ = false;
    struct stat info {};
    // When lstat fails or the path is no link, target_ stays the path itself.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        linkText_ = readLink(path);
        if (!linkText_) {
            *error = linux_adapter::describeErrno(path);
            return false;
        }
        auto target = endOfLinks(path, error);
        if (!target) {
            return false;
        }
        target_ = *target;
    }
    // A missing file still succeeds, with existed_ false and contents_ empty, so restore will
    // remove whatever is made later.
    auto read = linux_adapter::readFile(target_, kFileLimit, &contents_, error);
    if (read == linux_adapter::FileRead::missing) {
        return true;
    }
    if (read != linux_adapter::FileRead::ok) {
        return false;
    }
    existed_ = true;
    // stat follows links, so the bits come from the target; only the permission bits are kept, and
    // a failed stat leaves mode_ as it was.
    if (::stat(target_.c_str(), &info) == 0) {
        mode_ = info.st_mode & 0777;
    }
    return true;
}

// Writes to target_, never to path_, so a link at the path stays in place.
bool SavedFile::write(std::string_view contents, std::string* error) const {
    return linux_adapter::replaceFile(target_, contents, mode_, error);
}

bool SavedFile::linkInPlace() const {
    // readLink gives no value once the path is no link, and that never equals a saved link text.
    return linkText_ && readLink(path_) == linkText_;
}

bool SavedFile::relink(std::string* error) const {
    // EEXIST means the random name is taken; up to 8 fresh names are tried before giving up.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto name = path_.substr(path_.find_last_of('/') + 1);
        // The temporary link sits in the same folder, for example
        // "/h/.config/.mimeapps.list.<suffix>.link", so rename replaces the path in one step.
        auto temporary = parentOf(path_) + "/." + name + "." + randomSuffix() + ".link";
        if (::symlink(linkText_->c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            *error = linux_adapter::describeErrno(temporary);
            return false;
        }
        // If the rename fails, the temporary link is removed so nothing is left beside the path.
        if (::rename(temporary.c_str(), path_.c_str()) != 0) {
            *error = linux_adapter::describeErrno(path_);
            ::unlink(temporary.c_str());
            return false;
        }
        return true;
    }
    *error = path_ + ": no free name beside it for the new link";
    return false;
}

bool SavedFile::keepLink(std::string* error) const {
    // Nothing to do when the path was never a link or still is the same link.
    if (!linkText_ || linkInPlace()) {
        return true;
    }
    std::string written;
    // The tool's output at the path is copied into the link's target before the link replaces it;
    // if the tool left no file, only the link is put back.
    auto read = linux_adapter::readFile(path_, kFileLimit, &written, error);
    if (read == linux_adapter::FileRead::ok) {
        if (!linux_adapter::replaceFile(target_, written, mode_, error)) {
            return false;
        }
    } else if (read != linux_adapter::FileRead::missing) {
        return false;
    }
    return relink(error);
}

// Best effort: every failure is ignored, since restore runs while another failure is already being
// handled.
void SavedFile::restore() const {
    std::string ignored;
    if (existed_) {
        linux_adapter::replaceFile(target_, contents_, mode_, &ignored);
    } else {
        ::unlink(target_.c_str());
    }
    // The link is remade only when something else now stands at the path.
    if (linkText_ && !linkInPlace()) {
        relink(&ignored);
    }
}

}  // namespace tarlo::desktop::detail
