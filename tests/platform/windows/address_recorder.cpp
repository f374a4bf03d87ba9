// The program a test registers as the handler of a scheme: writes the address it was started with
// (its second argument, as UTF-8) to the file named by its first, through a temporary file renamed
// into place, so that the test never reads a part.
#include <windows.h>

#include <shellapi.h>

#include <string>

int main() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count != 3) {
        return 2;
    }
    const std::wstring report = arguments[1];
    const std::wstring address = arguments[2];
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, address.data(),
                                           int(address.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, address.data(), int(address.size()),
                            text.data(), length, nullptr, nullptr);
    }
    const std::wstring part = report + L".part";
    HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 3;
    }
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(part.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
