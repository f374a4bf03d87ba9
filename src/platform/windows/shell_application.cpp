#include "platform/windows/shell_application.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace tarlo::platform::windows_adapter {

namespace {

bool isSchemeName(const std::string& scheme) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (scheme.empty() || !letter(scheme.front())) {
        return false;
    }
    for (const char c : scheme) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

class ShellApplication final : public Application {
public:
    // Whether the registry names a command that opens the scheme (HKEY_CLASSES_ROOT\<scheme>,
    // the user's own classes first). The scheme is checked before it is looked up, so that no
    // text of the address names another registry key.
    bool canOpenURL(const URL& url) override {
        const std::string scheme = url.scheme();  // already in lower case
        if (!isSchemeName(scheme)) {
            return false;
        }
        const auto wideScheme = wideText(scheme);
        if (!wideScheme) {
            return false;
        }
        DWORD length = 0;
        const HRESULT found = AssocQueryStringW(ASSOCF_INIT_IGNOREUNKNOWN, ASSOCSTR_COMMAND,
                                                wideScheme->c_str(), L"open", nullptr, &length);
        return (found == S_FALSE || found == S_OK) && length > 1;
    }

    void openURL(const URL& url) override { tryOpenURL(url); }

    // False when the shell did not open it: no program for the scheme, an address that is not
    // UTF-8, or the program could not be started. The address is handed over as the one file to
    // open, never as part of a command line.
    bool tryOpenURL(const URL& url) override {
        const auto address = wideText(url.absoluteString());
        if (!address) {
            return false;
        }
        // The shell may hand the address to an extension that uses COM, which the calling thread
        // (the main queue's, or a host's) may not have set up: it is set up for the call when it
        // is not, and left as it was when it is.
        const HRESULT com =
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"open";
        info.lpFile = address->c_str();
        info.nShow = SW_SHOWNORMAL;
        const bool opened = ShellExecuteExW(&info) != FALSE;
        if (SUCCEEDED(com)) {
            CoUninitialize();
        }
        return opened;
    }
};

}  // namespace

std::shared_ptr<Application> makeShellApplication() {
    return std::make_shared<ShellApplication>();
}

}  // namespace tarlo::platform::windows_adapter
