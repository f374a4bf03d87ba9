// Round trips against a wallet service that answers with hostile bytes, over the real transport
// on loopback: a result nested far deeper than any JSON the library keeps, an endless answer.
// Each ends with a clear outcome, and the process neither crashes nor grows with the peer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/manual_main_queue.h"
#include "support/raw_response_server.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/core/json_value.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/records/auth_result_reponse.h"

namespace tarlo {
namespace {

using namespace std::chrono_literals;

/// The one answer the server gives to every request: it reads as a prepare answer (request id
/// and lifetime) and as a result answer (request id, status, result) alike.
std::string answer(const std::string& status, const std::string& result) {
    std::string body;
    JSONWriter writer(body);
    writer.beginObject();
    writer.field("request_id", "R1");
    writer.field("expires_in", 600);
    writer.field("status", status);
    writer.field("result", result);
    writer.endObject();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string deeplyNested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

/// The first call of a completion, in either form.
struct Outcome {
    std::optional<Result<ResultDictionary>> result;
    std::optional<std::pair<bool, FlagValue>> flag;
};

class HostileAnswerTest : public testing::Test {
protected:
    void configure(const std::string& baseURL) {
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.host", {}));
        TarloApp::shared().configure(TarloConfigure("client.ios.app", 2, baseURL, std::nullopt));
        platform::Application::setShared(application_);
    }

    void TearDown() override {
        queue_.drain();
        platform::Application::setShared(nullptr);
        platform::Bundle::setMain(nullptr);
    }

    /// Runs a round trip: `start` is called with a completion in either form; once the wallet
    /// was opened, the user comes back through the redirect URI. The first outcome, or none
    /// within the limit.
    Outcome roundTrip(const std::function<void(CompletionHandler, FlagCompletion)>& start) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto once = std::make_shared<std::once_flag>();
        start(
            [promise, once](Result<ResultDictionary> result) {
                std::call_once(*once, [&] { promise->set_value(Outcome{std::move(result), {}}); });
            },
            [promise, once](bool ok, const FlagValue& value) {
                std::call_once(*once, [&] {
                    promise->set_value(Outcome{std::nullopt, std::make_pair(ok, value)});
                });
            });
        auto future = promise->get_future();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::size_t opened = 0;
        while (future.wait_for(2ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
            queue_.drain();
            if (application_->opened().size() > opened) {
                opened = application_->opened().size();
                manager_.application(nullptr, *platform::URL::make(AuthManager::makeRedirectURI()));
            }
        }
        if (future.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "no outcome";
            return {};
        }
        return future.get();
    }

    test::ManualMainQueue queue_;
    std::shared_ptr<test::RecordingApplication> application_ =
        std::make_shared<test::RecordingApplication>(std::set<std::string>{"tarlo-wallet"});
    AuthManager manager_;
};

TEST_F(HostileAnswerTest, AResultNestedDeeperThanTheLimitStaysPlainText) {
    // 100,000 levels: some 200 KB, enough to overflow a thread's stack when copied level by
    // level.
    const std::string deep = deeplyNested(100'000);
    struct Case {
        const char* name;
        std::string status;
        bool login;
        bool flagForm;
    };
    const std::vector<Case> cases = {
        {"signing", "confirm", false, false},
        {"signing, flag form", "confirm", false, true},
        {"pending login", "pending", true, false},
        {"pending login, flag form", "pending", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawResponseServer server(answer(c.status, deep));
        configure(server.baseURL());
        const Outcome outcome = roundTrip([&](CompletionHandler result, FlagCompletion flag) {
            if (c.login && c.flagForm) {
                manager_.logIn(std::move(flag));
            } else if (c.login) {
                manager_.logIn(std::move(result));
            } else if (c.flagForm) {
                manager_.sign("query", std::move(flag));
            } else {
                manager_.sign("query", std::move(result));
            }
        });
        if (c.flagForm && c.login) {
            // The flag form of a login that was not confirmed: unknown.
            ASSERT_TRUE(outcome.flag);
            EXPECT_FALSE(outcome.flag->first);
            EXPECT_EQ(std::get<Error>(outcome.flag->second), TarloError::unknown);
            continue;
        }
        if (c.flagForm) {
            ASSERT_TRUE(outcome.flag);
            ASSERT_TRUE(outcome.flag->first);
            const auto& json = std::get<Dictionary>(outcome.flag->second);
            EXPECT_EQ(json.value("status", ""), c.status);
            EXPECT_EQ(json.value("result", ""), deep);
            continue;
        }
        ASSERT_TRUE(outcome.result);
        ASSERT_TRUE(outcome.result->ok());
        const auto* value = resultValue(outcome.result->value());
        ASSERT_NE(value, nullptr);
        const auto* record = std::get_if<AuthResultReponse>(value);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(rawValue(record->status()), c.status);
        EXPECT_EQ(record->result(), deep);
        EXPECT_FALSE(record->resultObject());
    }
}

TEST_F(HostileAnswerTest, AResultAtTheLimitKeepsItsStructuredForm) {
    const std::string atTheLimit = "{\"k\":" + deeplyNested(kMaximumJSONDepth - 1) + "}";
    test::RawResponseServer server(answer("confirm", atTheLimit));
    configure(server.baseURL());
    const Outcome outcome = roundTrip([&](CompletionHandler result, FlagCompletion) {
        manager_.sign("query", std::move(result));
    });
    ASSERT_TRUE(outcome.result && outcome.result->ok());
    const auto& record = std::get<AuthResultReponse>(*resultValue(outcome.result->value()));
    ASSERT_TRUE(record.resultObject());
    EXPECT_EQ(record.resultObject(), parseJSON(atTheLimit));
}

TEST_F(HostileAnswerTest, AnEndlessAnswerEndsTheLoginWithANetworkError) {
    const std::string piece = "4000\r\n" + std::string(16 * 1024, ' ') + "\r\n";
    test::RawResponseServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
        piece, std::size_t{1} << 30);
    configure(server.baseURL());
    const Outcome outcome = roundTrip(
        [&](CompletionHandler result, FlagCompletion) { manager_.logIn(std::move(result)); });
    ASSERT_TRUE(outcome.result);
    ASSERT_FALSE(outcome.result->ok());
    EXPECT_EQ(outcome.result->error(), TarloError::networkError);
    // The transfer stopped near the limit: the rest is what the sockets' buffers took.
    EXPECT_LT(server.pieceBytesSent(),
              platform::URLSessionConfiguration::defaultMaximumAnswerSize + (32U << 20));
}

}  // namespace
}  // namespace tarlo
