// The configuration object: settings, configuration from the Info.plist, the debug print.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"
#include "tarlo/config/auth_platform.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"

namespace tarlo {
namespace {

using platform::Bundle;
using platform::PropertyListValue;

/// Restores the program's own main bundle after each test.
class MainBundleTest : public testing::Test {
protected:
    // Bundle::main is process-wide. Each test that replaces it derives from this fixture, so no
    // test sees another's bundle.
    void TearDown() override { Bundle::setMain(nullptr); }
};

TEST(TarloAppDefaults, FreshInstanceIsUnconfigured) {
    TarloApp app;
    EXPECT_FALSE(app.options());
    EXPECT_FALSE(app.clientId());
    EXPECT_FALSE(app.currentBaseURL());
    EXPECT_FALSE(app.jwtSigningKey());
    EXPECT_FALSE(app.getEnableDebug());
    // The library built from the same version as these headers, and the parts agree with the text.
    EXPECT_EQ(TarloApp::currentVersion(), TARLO_VERSION_STRING);
    EXPECT_STREQ(TARLO_SDK_VERSION, TARLO_VERSION_STRING);
    EXPECT_EQ(std::to_string(TARLO_VERSION_MAJOR) + "." + std::to_string(TARLO_VERSION_MINOR) +
                  "." + std::to_string(TARLO_VERSION_PATCH),
              TARLO_VERSION_STRING);
    // The packed number is major*10000 + minor*100 + patch, so 1.2.3 gives 10203. A minor or patch
    // of 100 or more would overlap the next part.
    EXPECT_EQ(TARLO_VERSION_NUMBER,
              TARLO_VERSION_MAJOR * 10000 + TARLO_VERSION_MINOR * 100 + TARLO_VERSION_PATCH);
    // rfind with position 0 is a starts-with test on the deep-link scheme.
    EXPECT_EQ(app.deeplinkBaseURL().rfind("tarlo-wallet://", 0), 0u);
    EXPECT_TRUE(platform::URL::make(app.deeplinkBaseURL()));
    EXPECT_EQ(app.iosInstallURL().scheme(), "https");
}

TEST(TarloAppConfigure, RecordReplacesTheWholeConfiguration) {
    TarloApp app;
    app.configure(TarloConfigure("c1", 7, "https://a.example", TarloWechatConfigure("w")));
    EXPECT_EQ(app.currentBaseURL(), "https://a.example");
    EXPECT_EQ(app.clientId(), "c1");
    // The second record is taken as given, not merged with the first: an empty client id and base
    // URL, and no wechat settings.
    app.configure(TarloConfigure("", 1, "", std::nullopt));
    auto options = app.options();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->clientId, "");
    EXPECT_EQ(options->serverVersion, 1);
    EXPECT_FALSE(options->wechatConfigure);
}

// accepted says whether configure(baseURL) succeeds with the fixture as the main bundle. clientId
// is what it must read when it does.
struct PlistCase {
    const char* fixture;
    bool accepted;
    const char* clientId;
    friend void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.fixture; }
};

class ConfigureFromInfoPlist : public MainBundleTest,
                               public testing::WithParamInterface<PlistCase> {};

TEST_P(ConfigureFromInfoPlist, ReadsTheClientIdText) {
    const auto& c = GetParam();
    Bundle::setMain(Bundle::withInfoPlistFile(test::fixturePath(c.fixture)));
    TarloApp app;
    app.setJwtSigningKey("key");
    // An earlier configuration and a key are set first, so a refusal can be shown to leave them in
    // place.
    app.configure(TarloConfigure("earlier", 9, "https://earlier.example", std::nullopt));

    // The client id must be a string, even an empty one, in text or binary form. A number, array,
    // dictionary, missing key, broken file or missing file is refused.
    EXPECT_EQ(app.configure("https://api.example:8443"), c.accepted) << c.fixture;
    auto options = app.options();
    ASSERT_TRUE(options);
    if (c.accepted) {
        EXPECT_EQ(options->clientId, c.clientId);
        // A read from the Info.plist always sets server version 2 and empty wechat settings,
        // whatever was configured before.
        EXPECT_EQ(options->serverVersion, 2);
        EXPECT_EQ(options->baseURL, "https://api.example:8443");
        ASSERT_TRUE(options->wechatConfigure);
        EXPECT_EQ(options->wechatConfigure->wechatClientId, "");
    } else {
        EXPECT_EQ(options->clientId, "earlier");
        EXPECT_EQ(options->serverVersion, 9);
        EXPECT_EQ(options->baseURL, "https://earlier.example");
    }
    // The signing key is not part of the configuration, so both paths keep it.
    EXPECT_EQ(app.jwtSigningKey(), "key");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ConfigureFromInfoPlist,
    testing::Values(PlistCase{"Info-string.plist", true, "client.ios.app"},
                    PlistCase{"Info-string-binary.plist", true, "binary-client"},
                    PlistCase{"Info-empty-client.plist", true, ""},
                    PlistCase{"Info-number-client.plist", false, nullptr},
                    PlistCase{"Info-array-client.plist", false, nullptr},
                    PlistCase{"Info-dict-client.plist", false, nullptr},
                    PlistCase{"Info-no-client.plist", false, nullptr},
                    PlistCase{"Info-broken.plist", false, nullptr},
                    PlistCase{"does-not-exist.plist", false, nullptr}),
    [](const auto& info) { return test::caseName(info.param.fixture, info.index); });

TEST_F(MainBundleTest, BundleIdentifierComesFromTheInfoPlist) {
    EXPECT_EQ(Bundle::withInfoPlistFile(test::fixturePath("Info-string-binary.plist"))
                  ->bundleIdentifier(),
              "com.example.binary");
    // A broken file yields no identifier instead of failing.
    EXPECT_FALSE(
        Bundle::withInfoPlistFile(test::fixturePath("Info-broken.plist"))->bundleIdentifier());
    // The test program has no Info.plist beside it: no identifier, no keys.
    EXPECT_FALSE(Bundle::main()->bundleIdentifier());
    // With no Info.plist there is no client id, so configure refuses.
    EXPECT_FALSE(TarloApp().configure("https://x.example"));
}

TEST_F(MainBundleTest, BundleSetInCode) {
    Bundle::setMain(
        Bundle::withInfoDictionary("com.example.code", {{"TarloClientId", "code.client"}}));
    TarloApp app;
    EXPECT_TRUE(app.configure("https://x.example"));
    EXPECT_EQ(app.clientId(), "code.client");
    EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.example.code");

    // A boolean client id is refused like the number fixture, and the base URL from the earlier
    // success stays.
    Bundle::setMain(
        Bundle::withInfoDictionary(std::nullopt, {{"TarloClientId", PropertyListValue(true)}}));
    EXPECT_FALSE(app.configure("https://y.example"));
    EXPECT_EQ(app.currentBaseURL(), "https://x.example");
}

TEST_F(MainBundleTest, InfoPlistIsReadAgainOnEveryCall) {
    auto path = testing::TempDir() + "tarlo-Info-reread.plist";
    // The file is removed first so that a leftover from an earlier run cannot make the first
    // configure succeed.
    std::remove(path.c_str());
    Bundle::setMain(Bundle::withInfoPlistFile(path));
    TarloApp app;
    // The file is read on each configure call: refused while it is missing, accepted once it has
    // been copied in.
    EXPECT_FALSE(app.configure("https://x.example"));
    test::copyFile(test::fixturePath("Info-string.plist"), path);
    EXPECT_TRUE(app.configure("https://x.example"));
    EXPECT_EQ(app.clientId(), "client.ios.app");
    std::remove(path.c_str());
}

TEST(PrintLog, WritesOnlyWhileDebugIsOn) {
    TarloApp app;
    testing::internal::CaptureStdout();
    app.printLog({"a", "b"});
    app.setEnableDebug(true);
    app.printLog({"a", "b"});
    app.printLog({"a", "b"}, "-", "");
    app.printLog("line");
    app.printLog({});
    app.setEnableDebug(false);
    app.printLog("hidden");
    // The trace behind the text: the first call is hidden, then "a b\n" with the default space and
    // line feed. "-" and "" give "a-b" with no line feed, so "line\n" follows on the same line.
    // The empty list prints nothing, and "hidden" comes after debug is off.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a b\na-bline\n");
}

TEST(LogHandler, TakesTheLinesInsteadOfStandardOutput) {
    TarloApp app;
    std::vector<std::pair<LogLevel, std::string>> lines;
    app.setLogHandler([&](LogLevel level, std::string_view line) {
        lines.emplace_back(level, std::string(line));
    });
    testing::internal::CaptureStdout();
    app.printLog("hidden while debug output is off");
    app.log(LogLevel::debug, "hidden too");
    app.log(LogLevel::warning, "warned whatever the switch");
    app.setEnableDebug(true);
    app.printLog({"a", "b"});
    app.printLog({"a", "b"}, "-", "");
    // The handler gets this line with its trailing line feed removed.
    app.printLog("[Request END ############################]\n");  // no line feeds at the end
    app.log(LogLevel::info, "noted");
    // While a handler is set, nothing reaches standard output. Debug lines were dropped while
    // debug was off, but the warning passed anyway.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lines, (std::vector<std::pair<LogLevel, std::string>>{
                         {LogLevel::warning, "warned whatever the switch"},
                         {LogLevel::debug, "a b"},
                         {LogLevel::debug, "a-b"},
                         {LogLevel::debug, "[Request END ############################]"},
                         {LogLevel::info, "noted"}}));
}

TEST(LogHandler, MinimumLevelAndRestoringStandardOutput) {
    TarloApp app;
    app.setEnableDebug(true);
    std::vector<LogLevel> levels;
    // The minimum level drops debug and info, including printLog output, which arrives as debug.
    // isLogging reports the same filter.
    app.setLogHandler([&](LogLevel level, std::string_view) { levels.push_back(level); },
                      LogLevel::warning);
    EXPECT_FALSE(app.isLogging(LogLevel::debug));
    EXPECT_TRUE(app.isLogging(LogLevel::error));
    for (auto level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error}) {
        app.log(level, "x");
    }
    app.printLog("trace");
    EXPECT_EQ(levels, (std::vector<LogLevel>{LogLevel::warning, LogLevel::error}));

    // A handler that throws loses its line, nothing else.
    app.setLogHandler([](LogLevel, std::string_view) { throw std::runtime_error("no"); });
    EXPECT_NO_THROW(app.log(LogLevel::error, "x"));

    // An empty handler returns output to standard output. printLog prints plainly and log adds a
    // "tarlo warning: " prefix. Unlike the handler path, the warning is dropped there once debug
    // is off.
    app.setLogHandler({});
    testing::internal::CaptureStdout();
    app.printLog("trace");
    app.log(LogLevel::warning, "careful");
    app.setEnableDebug(false);
    app.log(LogLevel::warning, "not while debug output is off");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "trace\ntarlo warning: careful\n");
}

TEST(LogHandler, ReplacedWhileOtherThreadsLog) {
    TarloApp app;
    app.setEnableDebug(true);
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&] {
            while (!stop) {
                app.log(LogLevel::warning, "line");
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // At least 500 replacements while three threads log, then more until 100 handlers have each
    // had a line or 10 seconds have passed.
    for (int i = 0; i < 500 || (received < 100 && std::chrono::steady_clock::now() < deadline);
         ++i) {
        // A fresh counter per handler, so received counts the handlers that got at least one line,
        // not the lines.
        auto counter = std::make_shared<std::atomic<int>>(0);  // owned by the handler alone
        app.setLogHandler([counter, &received](LogLevel, std::string_view) {
            if (++*counter == 1) {
                ++received;
            }
        });
    }
    stop = true;
    for (auto& logger : loggers) {
        logger.join();
    }
    // The last handler captures received by reference and is dropped here, after the loggers have
    // stopped.
    app.setLogHandler({});
    EXPECT_GE(received.load(), 100);
}

TEST(AuthPlatformNames, AreTheLowerCaseNames) {
    const std::pair<AuthPlatform, std::string_view> cases[] = {{AuthPlatform::apple, "apple"},
                                                               {AuthPlatform::google, "google"},
                                                               {AuthPlatform::facebook, "facebook"},
                                                               {AuthPlatform::wechat, "wechat"}};
    for (const auto& [platform, name] : cases) {
        EXPECT_EQ(toString(platform), name);
    }
}

TEST(JwtSigningKey, IsSafeToReadWhileAnotherThreadWritesIt) {
    TarloApp app;
    std::thread writer([&] {
        // Each write alternates the key between a value and nothing and reconfigures. The reader
        // only checks the first character, so a mixed or broken read shows up as the wrong letter
        // or a crash.
        for (int i = 0; i < 2000; ++i) {
            app.setJwtSigningKey(i % 2 ? std::optional<std::string>("k" + std::to_string(i))
                                       : std::nullopt);
            app.configure(
                TarloConfigure("c" + std::to_string(i), i, "https://x.example", std::nullopt));
        }
    });
    for (int i = 0; i < 2000; ++i) {
        auto key = app.jwtSigningKey();
        auto id = app.clientId();
        if (key) {
            EXPECT_EQ(key->front(), 'k');
        }
        if (id) {
            EXPECT_EQ(id->front(), 'c');
        }
    }
    writer.join();
}

}  // namespace
}  // namespace tarlo
