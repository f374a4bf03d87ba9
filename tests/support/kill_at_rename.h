// A writer stopped, then killed, at one step: between writing its new file and renaming it over
// the old one.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tarlo::test {

/// Runs `work` in a child process (fork) that stops itself (SIGSTOP) the moment it asks the
/// kernel to rename a file, before the rename happens, and stays stopped until killed.
class StoppedAtRename {
public:
    /// Returns once the child has stopped at its rename, or has ended without one.
    explicit StoppedAtRename(const std::function<void()>& work);
    /// Kills the child with SIGKILL if it is still there.
    ~StoppedAtRename();
    StoppedAtRename(const StoppedAtRename&) = delete;
    StoppedAtRename& operator=(const StoppedAtRename&) = delete;

    /// Empty when the child is stopped at its rename; otherwise what happened instead (`work`
    /// returned without a rename, the filter could not be installed).
    const std::string& failure() const { return failure_; }
    /// Kills the stopped child with SIGKILL where it stands; empty when it died of that.
    std::string kill();

private:
    pid_t child_ = -1;
    std::string failure_;
};

/// A writer killed with SIGKILL between its write and its rename: what it leaves on disk.
/// Empty when the child died of SIGKILL there; otherwise what happened instead.
std::string runKilledAtRename(const std::function<void()>& work);

}  // namespace tarlo::test
