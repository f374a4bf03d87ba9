/*
 * Registers, queries and removes the desktop entry that makes this program the default handler of
 * its URL scheme. configured derives the entry's file name and the x-scheme-handler types, adding
 * a lower-case type when the scheme has capitals. registerHandler saves the entry and the
 * mimeapps.list files as SavedFile snapshots. It then writes the entry with the defaults it
 * replaces and runs xdg-mime default for each type, restoring the snapshots if a step fails.
 * handlerStatus asks xdg-mime for the current default. unregisterHandler deletes the entry and
 * strips its associations from the lists, putting the remembered defaults back into the user's
 * list.
 */
#include "tarlo/desktop/redirect_scheme.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "desktop/desktop_entry.h"
#include "desktop/host_identity.h"
#include "desktop/mimeapps_list.h"
#include "desktop/saved_file.h"
#include "platform/file_names.h"
#include "platform/linux/base_directories.h"
#include "platform/linux/run_program.h"
#include "platform/linux/user_files.h"

namespace tarlo::desktop {

namespace linux_adapter = platform::linux_adapter;

namespace {

// Appended to the bundle identifier: "com.example.app" gives
// "com.example.app.tarlo-redirect.desktop".
constexpr const char* kEntrySuffix = ".tarlo-redirect.desktop";

using detail::SavedFile;

DesktopError fileSystemError(const std::string& reason) {
    return DesktopError(DesktopErrorCode::fileSystem, reason);
}

std::string toolMessage(const linux_adapter::ProgramRun& run, const std::string& what) {
    // The tool's error output is preferred, with standard output as the fallback; trailing
    // whitespace is trimmed so the message ends cleanly.
    std::string detail = run.errorOutput.empty() ? run.output : run.errorOutput;
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) {
        detail.pop_back();
    }
    // Cases are checked in order: the program never started, it timed out, or it exited with a
    // failing status.
    if (!run.started) {
        return what + ": " + run.error;
    }
    if (!run.finished) {
        return what + " did not finish in time";
    }
    return what + " failed (exit status " + std::to_string(run.exitStatus) + ")" +
           (detail.empty() ? "" : ": " + detail);
}

DesktopResult<std::string> applicationsFolder() {
    auto data = linux_adapter::dataHome();
    if (!data) {
        return fileSystemError(
            "no applications folder: neither XDG_DATA_HOME nor HOME names an absolute path");
    }
    return *data + "/applications";
}

/// The user's configuration mimeapps.list, where xdg-mime sets defaults.
std::optional<std::string> userMimeappsList() {
    if (auto config = linux_adapter::configHome()) {
        return *config + "/mimeapps.list";
    }
    return std::nullopt;
}

/// The mimeapps.list files that may hold this host's associations: the user's configuration
/// one and the older one in the applications folder.
std::vector<std::string> mimeappsLists(const std::string& applications) {
    std::vector<std::string> lists;
    if (auto config = userMimeappsList()) {
        lists.push_back(*config);
    }
    // The applications-folder list is always included; the configuration list only when configHome
    // resolves.
    lists.push_back(applications + "/mimeapps.list");
    return lists;
}

/// The saved list that is the user's configuration mimeapps.list, if it is among them.
const SavedFile* userList(const std::vector<SavedFile>& lists) {
    auto path = userMimeappsList();
    for (const auto& list : lists) {
        // Matched by path string; the result is nullptr when there is no configuration home or no
        // saved list has that path.
        if (path && list.path() == *path) {
            return &list;
        }
    }
    return nullptr;
}

/// The defaults a registration replaces, to be put back when the entry goes: for each type,
/// the applications the user's list names as its default now, or, when that is this entry
/// already, what the entry kept from before.
detail::ApplicationsByType defaultsToRemember(const SavedFile* list, const SavedFile& entry,
                                              const std::string& desktopId,
                                              const std::vector<std::string>& mimeTypes) {
    detail::ApplicationsByType remember;
    // Without the user's list there is nothing to remember, and the entry keeps no previous
    // defaults.
    if (list == nullptr) {
        return remember;
    }
    auto kept = detail::previousDefaults(entry.contents());
    for (const auto& type : mimeTypes) {
        auto current = detail::associations(list->contents(), "Default Applications", type);
        // On re-registration this entry already heads the list, so the current defaults would only
        // name it; the ones stored in the existing entry are carried over instead of being lost.
        if (!current.empty() && current.front() == desktopId) {
            if (auto found = kept.find(type); found != kept.end()) {
                remember[type] = found->second;
            }
            continue;
        }
        // Otherwise this entry is dropped from the rest: "a.desktop;ours.desktop" leaves a.desktop
        // to remember.
        current.erase(std::remove(current.begin(), current.end(), desktopId), current.end());
        if (!current.empty()) {
            remember[type] = std::move(current);
        }
    }
    return remember;
}

void restoreAll(const SavedFile& entry, const std::vector<SavedFile>& lists) {
    entry.restore();
    for (const auto& list : lists) {
        list.restore();
    }
}

void refreshDesktopDatabase(const std::string& folder) {
    // Without the tool the refresh is skipped and nothing is reported.
    if (linux_adapter::findProgram("update-desktop-database")) {
        // Only a cache: the registration holds without it.
        linux_adapter::runProgram({"update-desktop-database", "-q", folder});
    }
}

}  // namespace

DesktopResult<RedirectScheme> RedirectScheme::configured() {
    auto host = detail::configuredHost();
    if (!host) {
        return host.error();
    }
    // Checked before the identifier becomes part of a file name inside the applications folder.
    if (!platform::isSafeFileName(host.value().bundleIdentifier)) {
        return DesktopError(DesktopErrorCode::badIdentifier,
                            "the bundle identifier \"" + host.value().bundleIdentifier +
                                "\" cannot name a desktop entry (letters, digits, \".\", \"-\" "
                                "and \"_\" only, at most 128 characters)");
    }
    RedirectScheme scheme;
    scheme.scheme_ = host.value().scheme;
    scheme.bundleIdentifier_ = host.value().bundleIdentifier;
    scheme.desktopFileName_ = scheme.bundleIdentifier_ + kEntrySuffix;
    scheme.mimeTypes_.push_back("x-scheme-handler/" + scheme.scheme_);
    // For a scheme with capitals both spellings are registered: "MyApp" yields
    // x-scheme-handler/MyApp and x-scheme-handler/myapp; an all-lower-case scheme yields one type.
    std::string lower = scheme.scheme_;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower != scheme.scheme_) {
        scheme.mimeTypes_.push_back("x-scheme-handler/" + lower);
    }
    return scheme;
}

DesktopResult<std::string> RedirectScheme::runningProgram() {
    // readlink does not add a terminator and truncates silently, so a result that fills the whole
    // buffer is rejected as possibly cut short.
    std::string path(4096, '\0');
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return fileSystemError(linux_adapter::describeErrno("/proc/self/exe"));
    }
    path.resize(static_cast<std::size_t>(length));
    // The entry will launch this path again, so it must be executable now.
    if (::access(path.c_str(), X_OK) != 0) {
        return fileSystemError("the running program " + path +
                               " cannot be run again: " + std::strerror(errno));
    }
    return path;
}

DesktopResult<Done> RedirectScheme::registerHandler(const std::vector<std::string>& command,
                                                    const std::optional<std::string>& name) const {
    std::vector<std::string> arguments = command;
    // An empty command stands for the running executable with no arguments.
    if (arguments.empty()) {
        auto program = runningProgram();
        if (!program) {
            return program.error();
        }
        arguments.push_back(program.value());
    }
    auto exec = detail::execValue(arguments);
    if (!exec) {
        return DesktopError(DesktopErrorCode::badCommand,
                            "the handler command cannot be written in a desktop entry: it is "
                            "empty, or an argument holds a control character or bytes that are "
                            "not UTF-8");
    }
    if (arguments.front().find('%') != std::string::npos) {
        // The entry can spell it ("%%"), but GLib's launcher looks the program up before it
        // undoes that escape, finds nothing and refuses the whole entry.
        return DesktopError(DesktopErrorCode::badCommand,
                            "the program's path " + arguments.front() +
                                " holds a \"%\": desktops that launch with GLib refuse such an "
                                "entry; install or link the program at a path without \"%\"");
    }
    // The entry's visible name defaults to the bundle identifier.
    std::string entryName = name.value_or(bundleIdentifier_);
    if (entryName.empty() || !detail::isWritableText(entryName)) {
        return DesktopError(DesktopErrorCode::badCommand,
                            "the entry's name must be UTF-8 text without control characters");
    }
    if (!linux_adapter::findProgram("xdg-mime")) {
        return DesktopError(DesktopErrorCode::toolMissing,
                            "xdg-mime is not installed (Debian package xdg-utils): the scheme "
                            "cannot be registered");
    }
    auto folder = applicationsFolder();
    if (!folder) {
        return folder.error();
    }
    std::string error;
    if (!linux_adapter::makeFolders(folder.value(), 0700, &error)) {
        return fileSystemError(error);
    }
    // The entry and every list are saved before anything is written, so restoreAll can put them
    // back if a later step fails.
    SavedFile entry;
    if (!entry.save(folder.value() + "/" + desktopFileName_, &error)) {
        return fileSystemError(error);
    }
    std::vector<SavedFile> lists;
    for (const auto& path : mimeappsLists(folder.value())) {
        SavedFile list;
        if (!list.save(path, &error)) {
            return fileSystemError(error);
        }
        lists.push_back(std::move(list));
    }
    // The defaults are taken from the saved lists, before xdg-mime changes the user's list.
    auto text = detail::desktopEntryText(
        {entryName, *exec, mimeTypes_, bundleIdentifier_,
         defaultsToRemember(userList(lists), entry, desktopFileName_, mimeTypes_)});
    if (!linux_adapter::replaceFile(entry.path(), text, 0644, &error)) {
        return fileSystemError(error);
    }
    // The first failing type restores the entry and all lists, which also undoes the types already
    // set.
    for (const auto& type : mimeTypes_) {
        auto run = linux_adapter::runProgram({"xdg-mime", "default", desktopFileName_, type});
        if (!run.succeeded()) {
            restoreAll(entry, lists);
            return DesktopError(
                DesktopErrorCode::toolFailed,
                toolMessage(run, "xdg-mime default " + desktopFileName_ + " " + type));
        }
    }
    // xdg-mime renames its new list over the old one: a list that was a symbolic link (into
    // the user's dotfiles) is put back as one, with xdg-mime's text in the file it points to.
    for (const auto& list : lists) {
        if (!list.keepLink(&error)) {
            restoreAll(entry, lists);
            return fileSystemError(error);
        }
    }
    // Done last, and its outcome does not affect the result.
    refreshDesktopDatabase(folder.value());
    return Done{};
}

DesktopResult<SchemeHandlerStatus> RedirectScheme::handlerStatus() const {
    if (!linux_adapter::findProgram("xdg-mime")) {
        return DesktopError(DesktopErrorCode::toolMissing,
                            "xdg-mime is not installed (Debian package xdg-utils)");
    }
    auto folder = applicationsFolder();
    if (!folder) {
        return folder.error();
    }
    SchemeHandlerStatus status;
    struct stat info {};
    std::string path = folder.value() + "/" + desktopFileName_;
    // stat follows links, so a link to a regular file also counts as installed.
    status.entryInstalled = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    // Only the first type, the scheme as written, is queried.
    auto run = linux_adapter::runProgram({"xdg-mime", "query", "default", mimeTypes_.front()});
    if (!run.succeeded()) {
        return DesktopError(DesktopErrorCode::toolFailed,
                            toolMessage(run, "xdg-mime query default " + mimeTypes_.front()));
    }
    // The first output line with trailing whitespace trimmed; an empty line leaves handler unset,
    // meaning no default.
    std::string handler = run.output.substr(0, run.output.find('\n'));
    while (!handler.empty() && std::isspace(static_cast<unsigned char>(handler.back()))) {
        handler.pop_back();
    }
    if (!handler.empty()) {
        status.handler = handler;
    }
    // Registered needs both the entry file and xdg-mime naming that entry as the default.
    status.registered = status.entryInstalled && status.handler == desktopFileName_;
    return status;
}

DesktopResult<bool> RedirectScheme::unregisterHandler() const {
    auto folder = applicationsFolder();
    if (!folder) {
        return folder.error();
    }
    std::string error;
    SavedFile entry;
    if (!entry.save(folder.value() + "/" + desktopFileName_, &error)) {
        return fileSystemError(error);
    }
    std::vector<SavedFile> lists;
    for (const auto& path : mimeappsLists(folder.value())) {
        SavedFile list;
        if (!list.save(path, &error)) {
            return fileSystemError(error);
        }
        // Lists that did not exist are skipped, since there is nothing to edit in them.
        if (list.existed()) {
            lists.push_back(std::move(list));
        }
    }
    bool removed = false;
    if (entry.existed()) {
        // ENOENT is tolerated: the entry may have vanished between the snapshot and the unlink.
        if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
            return fileSystemError(linux_adapter::describeErrno(entry.path()));
        }
        removed = true;
    }
    // Where this entry is still the default, the default it replaced comes back.
    const auto previous = detail::previousDefaults(entry.contents());
    const auto* user = userList(lists);
    std::vector<const SavedFile*> changed;
    for (const auto& list : lists) {
        auto edited =
            detail::removeAssociations(list.contents(), desktopFileName_, mimeTypes_,
                                       &list == user ? previous : detail::ApplicationsByType{});
        // An unchanged list is not rewritten and does not count as a removal.
        if (edited == list.contents()) {
            continue;
        }
        // On a write failure the entry and the lists already rewritten are restored; the list that
        // failed is not in changed.
        if (!list.write(edited, &error)) {
            if (entry.existed()) {
                entry.restore();
            }
            for (const auto* done : changed) {
                done->restore();
            }
            return fileSystemError(error);
        }
        changed.push_back(&list);
        removed = true;
    }
    if (entry.existed()) {
        refreshDesktopDatabase(folder.value());
    }
    // True when the entry was deleted or a list was edited; false when nothing of this
    // registration was found.
    return removed;
}

}  // namespace tarlo::desktop
