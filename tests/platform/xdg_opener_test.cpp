// The desktop's opener as the library starts it: with stand-ins for xdg-open and xdg-mime on
// PATH, what the opened program inherits, and what a failure to start it gives.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/raw_response_server.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/url_session.h"

namespace tarlo::platform {
namespace {

using namespace std::chrono_literals;

void writeScript(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0700);
}

/// A temporary folder first on PATH, with stand-ins for the desktop's programs. The xdg-open
/// stand-in writes, for every descriptor it has, its number and what it refers to.
class StandInDesktop {
public:
    explicit StandInDesktop(bool withOpener = true) {
        char pattern[] = "/tmp/tarlo-opener-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        report_ = folder_ / "descriptors.txt";
        writeScript(folder_ / "xdg-mime", "#!/bin/sh\necho tarlo-wallet.desktop\n");
        if (withOpener) {
            writeScript(folder_ / "xdg-open", R"py(#!/usr/bin/env python3
import os
lines = []
for name in os.listdir("/proc/self/fd"):
    try:
        lines.append(name + " " + os.readlink("/proc/self/fd/" + name))
    except OSError:
        lines.append(name + " (closed)")  # the listing's own descriptor
with open(os.environ["TARLO_TEST_FD_REPORT"] + ".part", "w") as report:
    report.write("\n".join(lines) + "\n")
os.rename(os.environ["TARLO_TEST_FD_REPORT"] + ".part", os.environ["TARLO_TEST_FD_REPORT"])
)py");
        }
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        // The python3 of the stand-in opener comes from the usual folders; without it, the
        // stand-in folder is all there is.
        ::setenv("PATH",
                 (folder_.string() + (withOpener ? ":/usr/local/bin:/usr/bin:/bin" : "")).c_str(),
                 1);
        ::setenv("TARLO_TEST_FD_REPORT", report_.c_str(), 1);
    }
    ~StandInDesktop() {
        ::setenv("PATH", oldPath_.c_str(), 1);
        ::unsetenv("TARLO_TEST_FD_REPORT");
        std::filesystem::remove_all(folder_);
    }

    /// The stand-in opener's report (descriptor number to what it refers to), once it is there.
    std::map<int, std::string> descriptors() const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(report_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::map<int, std::string> found;
        std::ifstream report(report_);
        int fd = 0;
        std::string target;
        while (report >> fd >> std::ws && std::getline(report, target)) {
            found[fd] = target;
        }
        return found;
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path report_;
    std::string oldPath_;
};

TEST(DesktopOpener, TheOpenedProgramGetsTheStandardStreamsAndNothingElse) {
    // Descriptors the opener must not see: a host's pipe and socket opened without
    // close-on-exec, and the library's own (the shared session's after an exchange).
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    test::RawResponseServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    std::promise<void> answered;
    URLSession::shared()
        ->dataTask(URLRequest(*URL::make(server.baseURL() + "/")),
                   [&](auto, auto, auto) { answered.set_value(); })
        ->resume();
    ASSERT_EQ(answered.get_future().wait_for(30s), std::future_status::ready);

    StandInDesktop desktop;
    Application::setShared(nullptr);  // the platform's own: xdg-mime and xdg-open
    const auto deepLink = *URL::make("tarlo-wallet://wallet.example/authentication?request_id=r");
    ASSERT_TRUE(Application::shared()->canOpenURL(deepLink));
    ASSERT_TRUE(Application::shared()->tryOpenURL(deepLink));
    const auto descriptors = desktop.descriptors();
    ASSERT_TRUE(descriptors.count(0) && descriptors.count(1) && descriptors.count(2));
    for (const auto& [fd, target] : descriptors) {
        if (fd > 2) {
            EXPECT_EQ(target, "(closed)") << "descriptor " << fd << " reached the opener";
        }
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(socket);
}

TEST(DesktopOpener, AFailureToStartTheOpenerIsReported) {
    Application::setShared(nullptr);
    const auto deepLink = *URL::make("tarlo-wallet://wallet.example/authentication?request_id=r");
    {
        StandInDesktop desktop;
        // One argument may hold 128 KiB: this address cannot be handed to any program.
        const auto tooLong = *URL::make("tarlo-wallet://wallet.example/signature?query=" +
                                        std::string(140 * 1024, 'q'));
        EXPECT_FALSE(Application::shared()->tryOpenURL(tooLong));
        EXPECT_TRUE(Application::shared()->tryOpenURL(deepLink));
        desktop.descriptors();  // the stand-in has run
    }
    {
        StandInDesktop desktop(/*withOpener=*/false);
        EXPECT_FALSE(Application::shared()->tryOpenURL(deepLink));
    }
}

}  // namespace
}  // namespace tarlo::platform
