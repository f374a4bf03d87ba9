// The WinHTTP session against the wallet service emulator running inside the Windows test
// program: the emulator serves on Windows, and a cancelled request is seen ending at the server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/transport_error_codes.h"
#include "tarlo/platform/url_session.h"
#include "wallet_service_emulator.h"

namespace tarlo::platform {
namespace {

using namespace std::chrono_literals;
using emulator::Endpoint;
using emulator::Fault;
using emulator::WalletServiceEmulator;

// Holds the three arguments of one completion exactly as they were passed.
struct Answer {
    std::optional<Data> data;
    std::shared_ptr<const URLResponse> response;
    std::optional<TransportError> error;
};

/// Receives one completion.
class OneAnswer {
public:
    // The lambda captures this, so the OneAnswer must outlive every call of the function. Each
    // call overwrites answer_ and increments calls_, so a second completion shows up in calls().
    DataTaskCompletion completion() {
        return [this](std::optional<Data> data, std::shared_ptr<const URLResponse> response,
                      std::optional<TransportError> error) {
            std::lock_guard lock(mutex_);
            answer_ = Answer{std::move(data), std::move(response), std::move(error)};
            ++calls_;
            done_.notify_all();
        };
    }
    // The predicate covers a completion that ran before wait was called, and spurious wakeups too.
    // After 30 s it returns whatever is held, which is nullopt if no completion came.
    std::optional<Answer> wait() {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, 30s, [&] { return answer_.has_value(); });
        return answer_;
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Answer> answer_;
    int calls_ = 0;
};

/// Waits (bounded) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
    // Polls every millisecond. The condition is checked again before the deadline is compared, so
    // it can still succeed on the last round.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The body's client_id "client-1" is the value the first test expects the emulator to record as
// the client id.
URLRequest prepareRequest(const WalletServiceEmulator& service) {
    URLRequest request(*URL::make(service.baseURL() + "/api/v2/a2a/prepare"));
    request.httpMethod = "POST";
    request.setValue("application/json; charset=utf-8", "Content-Type");
    request.setValue("com.example.host", "X-Bundle-ID");
    request.httpBody = dataFromString(R"({"client_id":"client-1","type":"auth"})");
    return request;
}

// A failed start ends each test in SetUp, before its body runs. Every test gets a fresh emulator
// that is destroyed with the fixture.
class EmulatorOnWindows : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.start()); }

    WalletServiceEmulator service_;
};

TEST_F(EmulatorOnWindows, RegistersARequestSentThroughTheSession) {
    const auto session = URLSession::make();
    OneAnswer answer;
    session->dataTask(prepareRequest(service_), answer.completion())->resume();
    const auto received = answer.wait();
    ASSERT_TRUE(received.has_value());
    // The description after << is evaluated only when the assertion fails, that is, when error
    // holds a value.
    ASSERT_FALSE(received->error.has_value()) << received->error->description;
    const auto* http = dynamic_cast<const HTTPURLResponse*>(received->response.get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->statusCode(), 200);
    const auto body =
        nlohmann::json::parse(stringFromData(received->data.value_or(Data())), nullptr, false);
    ASSERT_TRUE(body.is_object()) << stringFromData(received->data.value_or(Data()));
    const auto registered = service_.lastRequest();
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->clientId, "client-1");
    // The request id the emulator assigned must appear somewhere in the body it sent back.
    EXPECT_NE(body.dump().find(registered->requestId), std::string::npos) << body.dump();
    EXPECT_TRUE(service_.violations().empty());
}

TEST_F(EmulatorOnWindows, ACancelledRequestHangsUpAtTheEmulator) {
    // The emulator holds the answer back for a minute, unless the client hangs up.
    service_.setFault(Endpoint::prepare, Fault{.delayMs = 60000});
    const auto session = URLSession::make();
    OneAnswer answer;
    const auto task = session->dataTask(prepareRequest(service_), answer.completion());
    task->resume();
    // Waiting until the emulator has recorded the request makes the cancel land while the answer
    // is held back, not before the request leaves. The zero hang-up count is the baseline for the
    // check below.
    ASSERT_TRUE(eventually([&] { return service_.recordedRequests().size() == 1; }));
    EXPECT_EQ(service_.hangUps(), 0U);
    task->cancel();
    const auto received = answer.wait();
    ASSERT_TRUE(received.has_value());
    ASSERT_TRUE(received->error.has_value());
    // A cancel completes the task with this transport error code instead of an answer.
    EXPECT_EQ(received->error->code, transport_error::kAbortedByCallback);
    EXPECT_TRUE(eventually([&] { return service_.hangUps() == 1; }))
        << "the emulator did not see the request end";
    // After the cancel, exactly one completion ran.
    EXPECT_EQ(answer.calls(), 1);
}

TEST_F(EmulatorOnWindows, StopsPromptlyWhileTheSessionKeepsItsConnection) {
    const auto session = URLSession::make();
    OneAnswer answer;
    session->dataTask(prepareRequest(service_), answer.completion())->resume();
    // Waiting for the answer first means the session's kept connection exists and is idle when
    // stop() is called.
    ASSERT_TRUE(answer.wait().has_value());
    // The session keeps the connection for its next request; stop() does not wait out the
    // keep-alive time the emulator is given (30 s).
    const auto before = std::chrono::steady_clock::now();
    service_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace tarlo::platform
