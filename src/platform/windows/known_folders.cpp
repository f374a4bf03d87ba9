/*
 * Asks the shell for the user's local application data folder and returns it as UTF-8 with "/"
 * separators, or no value when the lookup fails or the path comes back empty.
 */
#include "platform/windows/known_folders.h"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>

#include "platform/windows/wide_text.h"

namespace tarlo::platform::windows_adapter {

std::optional<std::string> localApplicationDataFolder() {
    PWSTR path = nullptr;
    const HRESULT result =
        SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::string> folder;
    if (SUCCEEDED(result) && path != nullptr) {
        folder = utf8Text(path);
    }
    CoTaskMemFree(path);  // also when the call failed
    if (!folder || folder->empty()) {
        return std::nullopt;
    }
    // "C:\Users\x\AppData\Local" becomes "C:/Users/x/AppData/Local".
    std::replace(folder->begin(), folder->end(), '\\', '/');
    return folder;
}

}  // namespace tarlo::platform::windows_adapter
