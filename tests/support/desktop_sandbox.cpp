/*
 * Gives a test its own desktop environment. The constructor makes a temporary tree, points HOME,
 * the XDG folders and TMPDIR into it, and clears session variables. Each change goes through
 * setVariable, which stores a variable's value from before its first change in saved_. The
 * destructor replays saved_, then opens up permissions and deletes the tree.
 */
#include "support/desktop_sandbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tarlo::test {

DesktopSandbox::DesktopSandbox() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/tarlo-desktop-XXXXXX";
    // mkdtemp replaces XXXXXX in place, so the buffer behind data() then holds the name of the
    // created folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    for (const char* folder : {"home", "data", "config", "state", "tmp"}) {
        std::filesystem::create_directories(path(folder));
    }
    ::mkdir(path("runtime").c_str(), 0700);
    setVariable("HOME", path("home"));
    setVariable("XDG_DATA_HOME", path("data"));
    setVariable("XDG_CONFIG_HOME", path("config"));
    setVariable("XDG_STATE_HOME", path("state"));
    setVariable("XDG_RUNTIME_DIR", path("runtime"));
    setVariable("TMPDIR", path("tmp"));
    setVariable("XDG_CURRENT_DESKTOP", "X-Generic");
    setVariable("DISPLAY", ":tarlo-test");
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                             "DESKTOP_SESSION", "XDG_MENU_PREFIX", "BROWSER"}) {
        setVariable(name, std::nullopt);
    }
}

DesktopSandbox::~DesktopSandbox() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::error_code ignored;
    // Folders a test made unreachable are opened up again so that they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(root_, ignored);
}

void DesktopSandbox::setVariable(const std::string& name, const std::optional<std::string>& value) {
    // Only the first call for a name saves its old value. A variable set twice therefore still
    // goes back to its value from before the sandbox.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace tarlo::test
