// The library's log routed to a host's handler during real round trips: the trace of a whole
// login at level debug with no secret in any line, and the library's own notes at their levels.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/round_trip_fixture.h"

namespace tarlo {
namespace {

using emulator::UserReturn;

class LogHandlerTest : public test::RoundTripTest {
protected:
    void SetUp() override {
        RoundTripTest::SetUp();
        TarloApp::shared().setLogHandler(
            [this](LogLevel level, std::string_view line) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(level, std::string(line));
            },
            LogLevel::debug);
        TarloApp::shared().setEnableDebug(true);
    }

    void TearDown() override {
        TarloApp::shared().setEnableDebug(false);
        TarloApp::shared().setLogHandler({});
        RoundTripTest::TearDown();
    }

    std::vector<std::pair<LogLevel, std::string>> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    /// The value of the first "name=value" or "name":"value" in the recorded requests to `path`.
    std::string recordedValue(const std::string& path, const std::string& name) {
        const std::regex pattern("(?:\"" + name + "\"\\s*:\\s*\"|" + name + "=)([^\"&]+)");
        for (const auto& request : service_.recordedRequests()) {
            std::smatch match;
            const std::string text = request.query + " " + request.body;
            if (request.path == path && std::regex_search(text, match, pattern)) {
                return match[1];
            }
        }
        return {};
    }

    std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

TEST_F(LogHandlerTest, AWholeLoginReachesTheHandlerWithoutItsSecrets) {
    testing::internal::CaptureStdout();
    test::Completions login;
    manager_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    const auto call = login.at(0);  // a copy: the token below points into it
    ASSERT_TRUE(call.result.ok()) << call.result.error().description();
    const auto* value = resultValue(call.result.value());
    ASSERT_TRUE(value && std::holds_alternative<TarloAuthToken>(*value));
    const auto& token = std::get<TarloAuthToken>(*value);
    // Nothing goes to standard output while a handler is installed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const std::vector<std::pair<const char*, std::string>> secrets = {
        {"access token", token.accessToken()},
        {"refresh token", token.refreshToken()},
        {"authorization code", recordedValue("/api/v2/oauth/token", "code")},
        {"request id", recordedValue("/api/v2/a2a/result", "request_id")},
    };
    const auto all = lines();
    bool tokenPath = false;
    for (const auto& [level, line] : all) {
        EXPECT_EQ(level, LogLevel::debug) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        tokenPath = tokenPath || line.find("/api/v2/oauth/token") != std::string::npos;
        for (const auto& [name, secret] : secrets) {
            ASSERT_GE(secret.size(), 8U) << name << " was not found in the exchange";
            EXPECT_EQ(line.find(secret), std::string::npos) << name << " in: " << line;
        }
    }
    EXPECT_TRUE(tokenPath);
    // Every exchange of the login shows as a request block and an answer block, each naming its
    // path.
    std::set<std::pair<std::string, std::string>> blocks;
    const char* kind = nullptr;  // the block being read
    for (const auto& [level, line] : all) {
        if (line.rfind("[Request START", 0) == 0) {
            kind = "request";
        } else if (line.rfind("[Response START", 0) == 0) {
            kind = "answer";
        } else if (kind && line.rfind("Path: ", 0) == 0) {
            blocks.emplace(kind, line.substr(6));
            kind = nullptr;
        }
    }
    for (const char* path : {"/api/v2/a2a/prepare", "/api/v2/a2a/result", "/api/v2/oauth/token"}) {
        EXPECT_TRUE(blocks.count({"request", path})) << "no request block for " << path;
        EXPECT_TRUE(blocks.count({"answer", path})) << "no answer block for " << path;
    }
}

TEST_F(LogHandlerTest, TheLibrarysOwnNotesArriveAtTheirLevels) {
    // A replaced round trip is a warning, the host's cancel a note; both whatever the debug
    // switch.
    TarloApp::shared().setEnableDebug(false);
    wallet_->setUserReturn(UserReturn::never);
    test::Completions first, second;
    manager_->logIn(first.handler());
    ASSERT_TRUE(until([&] { return wallet_->deepLinks().size() == 1; }));
    manager_->logIn(second.handler());
    manager_->cancel();
    ASSERT_EQ(second.count(), 1U);
    const auto all = lines();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].first, LogLevel::warning);
    EXPECT_NE(all[0].second.find("replaced by a newer one"), std::string::npos) << all[0].second;
    EXPECT_EQ(all[1].first, LogLevel::info);
    EXPECT_NE(all[1].second.find("cancelled"), std::string::npos) << all[1].second;
}

}  // namespace
}  // namespace tarlo
