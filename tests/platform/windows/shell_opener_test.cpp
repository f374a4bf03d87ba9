// The shell's opener as the library uses it on Windows: "can open" from the scheme's association
// in the registry, and the address handed to the registered program as it is, non-ASCII included.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/windows/shell_application.h"
#include "platform/windows/wide_text.h"
#include "tarlo/platform/url.h"

namespace tarlo::platform {
namespace {

using namespace std::chrono_literals;
namespace wa = windows_adapter;

// Wine 8 reads the associations of HKEY_CLASSES_ROOT only from its machine half: the schemes are
// registered there (in the test's own Wine prefix).
const HKEY kClassesRoot = HKEY_CLASSES_ROOT;

/// A scheme of the user's classes whose "open" command starts the address recorder, removed
/// again at the end.
class RegisteredScheme {
public:
    RegisteredScheme(const std::string& scheme, const std::filesystem::path& report)
        : key_(*wa::wideText(scheme)) {
        const std::wstring command = L"\"" +
                                     std::filesystem::path(TARLO_ADDRESS_RECORDER).wstring() +
                                     L"\" \"" + report.wstring() + L"\" \"%1\"";
        const std::wstring protocol = L"URL:test";
        EXPECT_EQ(RegSetKeyValueW(kClassesRoot, key_.c_str(), nullptr, REG_SZ, protocol.c_str(),
                                  DWORD((protocol.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetKeyValueW(kClassesRoot, key_.c_str(), L"URL Protocol", REG_SZ, L"",
                                  sizeof(wchar_t)),
                  ERROR_SUCCESS);
        EXPECT_EQ(
            RegSetKeyValueW(kClassesRoot, (key_ + L"\\shell\\open\\command").c_str(), nullptr,
                            REG_SZ, command.c_str(), DWORD((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
    }
    ~RegisteredScheme() { RegDeleteTreeW(kClassesRoot, key_.c_str()); }

private:
    std::wstring key_;
};

std::filesystem::path temporaryFolder() {
    auto folder = std::filesystem::temp_directory_path() /
                  ("tarlo-opener-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(ShellOpener, CanOpenOnlyWhatTheRegistryAssociates) {
    const auto folder = temporaryFolder();
    RegisteredScheme registered("tarlo-test-registered", folder / "unused.txt");
    auto application = wa::makeShellApplication();
    EXPECT_TRUE(application->canOpenURL(*URL::make("tarlo-test-registered://callback/x")));
    EXPECT_TRUE(application->canOpenURL(*URL::make("TARLO-TEST-REGISTERED://callback/x")));
    EXPECT_FALSE(application->canOpenURL(*URL::make("tarlo-test-unknown://callback/x")));
    std::filesystem::remove_all(folder);
}

TEST(ShellOpener, AnAddressWithoutAProgramIsReportedAsNotOpened) {
    auto application = wa::makeShellApplication();
    EXPECT_FALSE(application->tryOpenURL(*URL::make("tarlo-test-unknown://callback/x")));
}

TEST(ShellOpener, TheRegisteredProgramGetsTheAddressAsItIs) {
    const auto folder = temporaryFolder();
    const auto report = folder / "address.txt";
    RegisteredScheme registered("tarlo-test-recorder", report);
    // Quotes, spaces as escapes, "&" and "^" (which a command line would take apart) and raw
    // UTF-8 all come through.
    const std::string address =
        "tarlo-test-recorder://callback/caf\xC3\xA9?state=a%20b&x=%22q%22^1&y=\xE6\x97\xA5";
    const auto url = URL::make(address);
    ASSERT_TRUE(url.has_value());
    ASSERT_TRUE(wa::makeShellApplication()->tryOpenURL(*url));
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // a watchdog, not a timing
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(report, std::ios::binary);
    std::stringstream recorded;
    recorded << in.rdbuf();
    EXPECT_EQ(recorded.str(), url->absoluteString());
    in.close();
    std::filesystem::remove_all(folder);
}

TEST(WideText, ConvertsStrictlyBothWays) {
    EXPECT_EQ(wa::wideText("caf\xC3\xA9"), std::wstring(L"caf\u00e9"));
    EXPECT_EQ(wa::utf8Text(L"\U0001F600"), std::string("\xF0\x9F\x98\x80"));
    EXPECT_EQ(wa::wideText(""), std::wstring());
    EXPECT_FALSE(wa::wideText("\xFF").has_value());
    EXPECT_FALSE(wa::wideText("\xC3").has_value());
    EXPECT_FALSE(wa::wideText(std::string("a\0b", 3)).has_value());
    EXPECT_FALSE(wa::utf8Text(std::wstring(1, wchar_t(0xD800))).has_value());
}

}  // namespace
}  // namespace tarlo::platform
