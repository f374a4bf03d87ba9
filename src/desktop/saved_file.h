// A file of the user's that the scheme registration changes (the desktop entry, mimeapps.list):
// kept as it was, to be put back when a later step fails. A file that is a symbolic link (as
// dotfile managers make them) stays one: new text goes to the file the link points to.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarlo::desktop::detail {

class SavedFile {
public:
    /// Reads the file at `path` (following a symbolic link); false, with the reason, when it
    /// exists and cannot be read, or is a link that cannot be followed.
    bool save(const std::string& path, std::string* error);

    const std::string& path() const { return path_; }
    /// Whether the file (or the file its link points to) existed.
    bool existed() const { return existed_; }
    /// The text it had; empty when it did not exist.
    const std::string& contents() const { return contents_; }
    /// Whether it is a symbolic link.
    bool isLink() const { return linkText_.has_value(); }

    /// Replaces its text atomically: a link's target is replaced (its new copy is made beside
    /// it) and the link stays. False, with the reason, on failure.
    bool write(std::string_view contents, std::string* error) const;

    /// After a tool that renames a new file over the path (xdg-mime does): when the path was a
    /// link and is not that link any more, the tool's text goes to the link's target and the
    /// link is put back. False, with the reason, on failure.
    bool keepLink(std::string* error) const;

    /// Puts the file back as it was (removes it when it did not exist; a link stays a link).
    void restore() const;

private:
    /// Puts the link back in place of whatever is at the path now.
    bool relink(std::string* error) const;
    /// Whether the path is still the saved link.
    bool linkInPlace() const;

    std::string path_;
    std::optional<std::string> linkText_;  // what the link says, when the path is one
    std::string target_;                   // the file written: the path, or the link's target
    bool existed_ = false;
    std::string contents_;
    mode_t mode_ = 0644;
};

}  // namespace tarlo::desktop::detail
