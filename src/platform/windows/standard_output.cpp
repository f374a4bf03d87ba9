// Standard output on Windows. The bytes go to the process's standard output handle as they are:
// the C runtime's text mode would turn each "\n" into "\r\n", and a program's output must be the
// same bytes on every platform (a token piped into another program). A console gets the text as
// UTF-16, the only form in which it shows every character whatever its code page.
#include "tarlo/platform/standard_output.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/windows/wide_text.h"

namespace tarlo::platform {

namespace {

std::mutex& outputMutex() {
    static std::mutex* mutex = new std::mutex();  // lives until the process ends
    return *mutex;
}

void writeBytes(HANDLE handle, std::string_view text) {
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!WriteFile(handle, text.data(), part, &written, nullptr) || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

bool writeConsole(HANDLE handle, std::string_view text) {
    const auto wide = windows_adapter::wideText(text);
    if (!wide) {
        return false;  // not UTF-8 (or a NUL): written as bytes
    }
    std::wstring_view rest(*wide);
    while (!rest.empty()) {
        DWORD written = 0;
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 14));
        if (!WriteConsoleW(handle, rest.data(), part, &written, nullptr) || written == 0) {
            return true;
        }
        rest.remove_prefix(written);
    }
    return true;
}

}  // namespace

void writeStandardOutput(std::string_view text) {
    std::lock_guard lock(outputMutex());
    // What the program wrote through stdio before comes first.
    std::fflush(stdout);
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode) && writeConsole(handle, text)) {
        return;
    }
    writeBytes(handle, text);
}

}  // namespace tarlo::platform
