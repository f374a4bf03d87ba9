// A desktop of its own for a test: a temporary HOME with its XDG folders, set in the
// environment for the test's lifetime (the desktop tools and the library read them there).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tarlo::test {

/// Sets HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR (mode 0700) and
/// TMPDIR to folders of a new temporary tree; makes xdg-utils take their generic path (no
/// desktop environment, no session bus, a dummy DISPLAY). Everything is put back, and the tree
/// removed, on destruction. Make it before any thread that reads the environment starts.
class DesktopSandbox {
public:
    DesktopSandbox();
    ~DesktopSandbox();
    DesktopSandbox(const DesktopSandbox&) = delete;
    DesktopSandbox& operator=(const DesktopSandbox&) = delete;

    /// The tree's root, and a path inside it.
    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    /// Sets (or, with no value, removes) a variable until the sandbox ends.
    void setVariable(const std::string& name, const std::optional<std::string>& value);

private:
    std::string root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tarlo::test
