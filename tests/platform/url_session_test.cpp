// The platform's transport (libcurl on Linux, WinHTTP on Windows) against real servers on
// 127.0.0.1: cpp-httplib for HTTP (and HTTPS on Linux), and a raw socket server for broken
// answers. Both transports run the same cases and report the same codes (libcurl's).
#include "tarlo/platform/url_session.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/transport_error_codes.h"
#include "support/raw_response_server.h"
#include "support/test_http_server.h"
#ifndef _WIN32
#include "support/connect_proxy.h"
#include "test_certificates.h"
#endif

namespace tarlo::platform {
namespace {

using namespace std::chrono_literals;
using test::RawResponseServer;
using test::TestHTTPServer;

/// How long a test waits for anything before it gives up.
constexpr auto kWaitLimit = 30s;

// Parses the text into a URL. A parse failure becomes a non-fatal test failure that names the
// text, and a fallback address is returned so the caller can still build a request instead of
// reading an empty optional.
URL url(const std::string& text) {
    auto parsed = URL::make(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : *URL::make("http://invalid.example/");
}

// Lower-cases letters so that header names compare without regard to case. The cast to unsigned
// char keeps std::tolower defined for bytes above 127, such as those of UTF-8 names, which would
// otherwise arrive as negative chars.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// Pseudo-random bytes (eight at a time: sanitizer builds copy megabytes of them).
Data randomData(std::size_t size, unsigned seed) {
    // A fixed seed makes the bytes depend only on size and seed. That lets the /large route and
    // the test each build the body on their own and compare them: both use seed 7.
    std::mt19937_64 generator(seed);
    Data data(size);
    // Each step writes one 64-bit word, and the last step copies only what is left. For 3 MiB + 17
    // bytes, the final word starts 16 bytes before the end and copies 1 byte, so the buffer is
    // never overrun.
    for (std::size_t i = 0; i < size; i += sizeof(std::uint64_t)) {
        const std::uint64_t word = generator();
        std::memcpy(data.data() + i, &word, std::min(sizeof(word), size - i));
    }
    return data;
}

/// What one completion was called with, and on which thread.
struct Answer {
    // Holds whatever the completion was given. The default Answer that exchange returns after a
    // wait that ran out has no data, no response and no error.
    std::optional<Data> data;
    std::shared_ptr<const URLResponse> response;
    std::optional<TransportError> error;
    // The thread that ran the completion. Tests compare it with the caller's and the test's own
    // thread ids to check that completions arrive on the session's callback thread.
    std::thread::id thread;

    // Downcasts the response. The result is nullptr both when there was no response and when it is
    // not an HTTPURLResponse, which is why tests assert non-null before reading a status or
    // fields.
    const HTTPURLResponse* http() const {
        return dynamic_cast<const HTTPURLResponse*>(response.get());
    }
};

/// Records the completions of a numbered set of tasks, counting every call.
class Answers {
public:
    // The state sits behind a shared_ptr because every completion captures a copy of it. A
    // completion that runs late therefore still writes into live memory. Every index given to
    // completion() or calls() must be below count.
    explicit Answers(std::size_t count) : state_(std::make_shared<State>()) {
        state_->answers.resize(count);
        state_->calls.resize(count);
    }

    // A call overwrites the answer at index but also increments calls[index]. A completion called
    // twice is therefore caught by calls(), where the overwrite alone would hide it. Everything is
    // recorded under the mutex, and then all waiters are woken.
    DataTaskCompletion completion(std::size_t index) const {
        return [state = state_, index](std::optional<Data> data,
                                       std::shared_ptr<const URLResponse> response,
                                       std::optional<TransportError> error) {
            std::lock_guard lock(state->mutex);
            state->answers[index] = {std::move(data), std::move(response), std::move(error),
                                     std::this_thread::get_id()};
            ++state->calls[index];
            // The total across all indexes is what waitForCalls waits on, so it counts calls and
            // not distinct tasks.
            ++state->total;
            state->changed.notify_all();
        };
    }

    /// Waits (bounded) until `count` calls were made in all.
    bool waitForCalls(std::size_t count) const {
        std::unique_lock lock(state_->mutex);
        // Returns false after kWaitLimit (30 s), so a lost completion fails the test instead of
        // hanging it. The count covers calls to any index, not to one index in particular.
        return state_->changed.wait_for(lock, kWaitLimit, [&] { return state_->total >= count; });
    }
    // The number of times the completion at this index ran. Tests expect exactly 1 for every
    // finished task.
    int calls(std::size_t index) const {
        std::lock_guard lock(state_->mutex);
        return state_->calls[index];
    }
    std::size_t totalCalls() const {
        std::lock_guard lock(state_->mutex);
        return state_->total;
    }
    // Returns a copy made under the lock, so the caller can read it while other completions are
    // still being recorded.
    Answer answer(std::size_t index) const {
        std::lock_guard lock(state_->mutex);
        return state_->answers[index];
    }

private:
    // The mutex guards answers, calls and total. The changed condition is signalled after every
    // recorded call.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Answer> answers;
        std::vector<int> calls;
        std::size_t total = 0;
    };
    std::shared_ptr<State> state_;
};

/// Runs one request to its end.
Answer exchange(URLSession& session, URLRequest request) {
    // Uses a one-slot recorder. The task handle returned by dataTask is not kept: TaskLifecycle
    // asserts that a resumed task keeps going without it.
    Answers answers(1);
    session.dataTask(std::move(request), answers.completion(0))->resume();
    // If the wait runs out, the test gets a non-fatal failure and an empty Answer. The caller's
    // own assertions on error, data or response then report the rest.
    if (!answers.waitForCalls(1)) {
        ADD_FAILURE() << "no completion";
        return Answer{};
    }
    return answers.answer(0);
}

/// A one-way latch the slow handlers wait on (for a bounded time).
class Gate {
public:
    // The gate has no way to close again. Once it is open, every later wait() returns at once.
    // TearDown opens it so that handlers still held in /slow can finish before the server stops.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Bounded by kWaitLimit. It returns whether or not the gate opened, so a forgotten /slow
    // handler still answers after 30 seconds.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kWaitLimit, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

/// The requests a server received.
class ServerLog {
public:
    // A copy of the fields of an httplib::Request, taken inside the handler while the request
    // object is still alive.
    struct Entry {
        std::string method;
        std::string path;
        std::string target;  // path and query
        httplib::Headers headers;
        std::string body;
        // The client's source port. Requests that share one connection share this port, so tests
        // count distinct ports to count connections.
        int remotePort = 0;
    };

    // Appends under the lock and wakes waitForPath.
    void add(const httplib::Request& request) {
        std::lock_guard lock(mutex_);
        entries_.push_back({request.method, request.path, request.target, request.headers,
                            request.body, request.remote_port});
        changed_.notify_all();
    }
    // Returns a copy, so callers can iterate over it without holding the lock while server threads
    // add more entries.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // True as soon as any logged entry has this path, including entries logged before the call.
    // False after kWaitLimit. Tests use it to know that a /slow request has reached the server
    // before they cancel or destroy anything.
    bool waitForPath(const std::string& path) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] {
            return std::any_of(entries_.begin(), entries_.end(),
                               [&](const Entry& entry) { return entry.path == path; });
        });
    }

private:
    // Mutable so that the const entries() can still lock.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// 8 MiB. It is both the /large body size and the session limit in LargeBodiesTravelWhole, so that
// body fits exactly.
constexpr std::size_t kLargeBodySize = 8 * 1024 * 1024;

/// The routes every test server has.
void addRoutes(httplib::Server& server, ServerLog& log, Gate& gate) {
    // Logs the request and answers with its body unchanged, plus an X-Reply field, so one exchange
    // can be checked in both directions. The handler captures log by reference, so the log must
    // outlive the server (see the member order in the fixture).
    const auto echo = [&log](const httplib::Request& request, httplib::Response& response) {
        log.add(request);
        response.set_header("X-Reply", "yes");
        response.set_content(request.body, "application/octet-stream");
    };
    // One handler serves every method the tests send to /echo.
    server.Get("/echo", echo);
    server.Post("/echo", echo);
    server.Put("/echo", echo);
    server.Delete("/echo", echo);
    server.Patch("/echo", echo);
    server.Options("/echo", echo);
    // The status comes from the path: /status/404 answers 404. Only 200 is given an explicit empty
    // text body.
    server.Get(R"(/status/(\d+))",
               [&log](const httplib::Request& request, httplib::Response& response) {
                   log.add(request);
                   response.status = std::stoi(request.matches[1]);
                   if (response.status == 200) {
                       response.set_content("", "text/plain");
                   }
               });
    // Answers 302 with Location /echo. It is used to show that the session hands the redirect back
    // instead of following it.
    server.Get("/redirect", [&log](const httplib::Request& request, httplib::Response& response) {
        log.add(request);
        response.set_redirect("/echo", 302);
    });
    // Logs before blocking. waitForPath("/slow") therefore reports arrival while the answer is
    // still held, and the answer leaves once the gate opens or after kWaitLimit.
    server.Get("/slow",
               [&log, &gate](const httplib::Request& request, httplib::Response& response) {
                   log.add(request);
                   gate.wait();
                   response.set_content("late", "text/plain");
               });
    // The body is rebuilt for each request with seed 7, giving the same bytes as
    // randomData(kLargeBodySize, 7) in the test.
    server.Get("/large", [&log](const httplib::Request& request, httplib::Response& response) {
        log.add(request);
        const Data data = randomData(kLargeBodySize, 7);
        response.set_content(std::string(data.begin(), data.end()), "application/octet-stream");
    });
    // Unlike the other routes, it logs nothing. It answers with the i query parameter, so each of
    // many tasks can check that it got its own answer, e.g. /index?i=42 answers "42".
    server.Get("/index", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_param_value("i"), "text/plain");
    });
    // Asks the client to close the connection after this answer. Each request to /close therefore
    // needs a new connection: three requests make three ports in the TLS test.
    server.Get("/close", [&log](const httplib::Request& request, httplib::Response& response) {
        log.add(request);
        response.set_header("Connection", "close");
        response.set_content("closed", "text/plain");
    });
}

class URLSessionTest : public ::testing::Test {
protected:
    // Allows up to 100 requests on one kept-alive connection, so the eight requests of
    // SequentialRequestsShareOneConnection can all stay on a single connection.
    void SetUp() override {
        server_.server().set_keep_alive_max_count(100);
        addRoutes(server_.server(), log_, gate_);
        ASSERT_TRUE(server_.start());
    }
    // Opens the gate so that /slow handlers still waiting return before the server is destroyed.
    void TearDown() override { gate_.open(); }

    URL address(const std::string& path) const { return url(server_.baseURL() + path); }

    // Declared before the server, which uses them until it is destroyed.
    ServerLog log_;
    Gate gate_;
    TestHTTPServer server_;
};

// Each case goes to /echo on a new request of one shared session. Both the answer and the server's
// log entry are then checked against what was sent.
TEST_F(URLSessionTest, RequestsReachTheServerByteForByte) {
    struct Case {
        std::string method;
        std::optional<Data> body;
        HTTPHeaderFields headers;
    };
    // 15 bytes: 7 of JSON, then a NUL, CR LF, 0xFF and " end". The length is given explicitly
    // because the NUL would otherwise end the string after 7 bytes.
    const Data binary = dataFromString(std::string("{\"a\":1}\0\r\n\xFF end", 15));
    // Cases include a value with two inner spaces, which must arrive unchanged, a POST with no
    // body, and HEAD, whose answer must carry no body.
    const std::vector<Case> cases = {
        {"GET", std::nullopt, {{"X-Tarlo-Test", "a  b"}, {"Authorization", "Bearer t0k3n"}}},
        {"POST", binary, {{"Content-Type", "application/json"}}},
        {"POST", std::nullopt, {}},
        {"PUT", dataFromString("put body"), {{"Accept", "application/json"}}},
        {"DELETE", std::nullopt, {}},
        {"PATCH", dataFromString("patch"), {{"Content-Type", "text/plain"}}},
        {"OPTIONS", std::nullopt, {}},
        // A field value in UTF-8 (a bundle id in the user's script) travels as its bytes.
        {"GET",
         std::nullopt,
         {{"X-Bundle-ID", "com.\xC3\xA9xample.\xE3\x83\x9B\xE3\x82\xB9\xE3\x83\x88"}}},
        {"HEAD", std::nullopt, {{"X-Head", "1"}}},
    };
    // One session serves every case, so a case also checks that the previous one left the session
    // usable.
    const auto session = URLSession::make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Counting the entries first lets the test require exactly one new entry per case.
        const std::size_t seenBefore = log_.entries().size();
        // The %2B in the query must reach the server as sent, not decoded to a plus sign.
        URLRequest request(address("/echo?x=1&y=%2B"));
        request.httpMethod = c.method;
        request.httpBody = c.body;
        request.allHTTPHeaderFields = c.headers;
        const Answer answer = exchange(*session, request);

        ASSERT_FALSE(answer.error.has_value()) << answer.error->description;
        ASSERT_NE(answer.http(), nullptr);
        EXPECT_EQ(answer.http()->statusCode(), 200);
        EXPECT_EQ(headerValue(answer.http()->allHeaderFields(), "x-reply"), "yes");
        EXPECT_EQ(answer.http()->url(), request.url);
        const Data sentBody = c.body.value_or(Data());
        ASSERT_TRUE(answer.data.has_value());
        // HEAD answers carry no body even though /echo sets content, so empty data is expected
        // there. Every other method expects its own body echoed back.
        EXPECT_EQ(*answer.data, c.method == "HEAD" ? Data() : sentBody);

        const auto entries = log_.entries();
        ASSERT_EQ(entries.size(), seenBefore + 1);
        const auto& seen = entries.back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, "/echo?x=1&y=%2B");
        EXPECT_EQ(seen.body, stringFromData(sentBody));
        // Exactly the fields given, besides the ones HTTP needs (and cpp-httplib's own notes;
        // WinHTTP also asks for the connection to be kept, with "Connection: Keep-Alive").
        std::multiset<std::string> received;
        // Builds the set of fields the server got, leaving out Host, Content-Length and the
        // address and port entries that cpp-httplib files among the headers.
        for (const auto& [name, value] : seen.headers) {
            const auto lower = lowercase(name);
#ifdef _WIN32
            if (lower == "connection" && value == "Keep-Alive") {
                continue;
            }
#endif
            if (lower != "host" && lower != "content-length" && lower != "remote_addr" &&
                lower != "remote_port" && lower != "local_addr" && lower != "local_port") {
                received.insert(lower + ": " + value);
            }
        }
        // Multisets with lower-cased names make a duplicated, missing or extra field change the
        // comparison, while values are still compared exactly.
        std::multiset<std::string> given;
        for (const auto& [name, value] : c.headers) {
            given.insert(lowercase(name) + ": " + value);
        }
        EXPECT_EQ(received, given);
    }
}

// Compares the raw bytes of each request with an exact expected text, and checks how the answer's
// head is parsed: status, every field and the body.
TEST(URLSessionWire, SendsTheRequestBytesAndReadsTheAnswerAsGiven) {
    struct Case {
        std::string method;
        std::optional<Data> body;
        HTTPHeaderFields headers;
        // Contains the placeholder HOST, which is replaced at run time by the real Host line,
        // since the server's port is only known then.
        std::string expected;  // with HOST for the Host field
    };
#ifdef _WIN32
    // WinHTTP writes the given fields first, then Host and Content-Length, asks for the
    // connection to be kept, and writes an empty field with a space after its colon. Wine's
    // WinHTTP misreads an answer's folded line and field with an empty value (part of the head
    // becomes the body), so the answer here has neither.
    RawResponseServer server(
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Spaced: a  b\r\n\r\nok");
    // The parsed fields must equal exactly these, in this form.
    const HTTPHeaderFields expectedFields = {{"Content-Length", "2"}, {"X-Spaced", "a  b"}};
    const std::vector<Case> cases = {
        {"GET",
         std::nullopt,
         {{"X-Empty", ""}, {"Accept", "application/json"}, {"x-lower", "v"}},
         "GET /p?q=%2B HTTP/1.1\r\nX-Empty: \r\nAccept: application/json\r\nx-lower: "
         "v\r\nHOSTConnection: Keep-Alive\r\n\r\n"},
        {"POST",
         dataFromString(std::string("a\0b", 3)),
         {{"Content-Type", "application/x-test"}},
         "POST /p?q=%2B HTTP/1.1\r\nContent-Type: application/x-test\r\nHOSTContent-Length: "
         "3\r\nConnection: Keep-Alive\r\n\r\n" +
             std::string("a\0b", 3)},
        {"DELETE",
         std::nullopt,
         {},
         "DELETE /p?q=%2B HTTP/1.1\r\nHOSTConnection: Keep-Alive\r\n\r\n"},
    };
#else
    // This answer has a folded field (X-Folded continued on the next line by leading spaces) and a
    // field with an empty value.
    RawResponseServer server(
        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Folded: a\r\n  b\r\nX-Empty:\r\n\r\nok");
    // The fold is expected joined into "a b", and the empty field kept with an empty value.
    const HTTPHeaderFields expectedFields = {
        {"Content-Length", "2"}, {"X-Folded", "a b"}, {"X-Empty", ""}};
    // On Linux, Host comes first, an empty field is written with nothing after its colon, and a
    // DELETE with no body carries nothing but Host before the blank line.
    const std::vector<Case> cases = {
        {"GET",
         std::nullopt,
         {{"X-Empty", ""}, {"Accept", "application/json"}, {"x-lower", "v"}},
         "GET /p?q=%2B HTTP/1.1\r\nHOSTX-Empty:\r\nAccept: application/json\r\nx-lower: v\r\n\r\n"},
        {"POST",
         dataFromString(std::string("a\0b", 3)),
         {{"Content-Type", "application/x-test"}},
         "POST /p?q=%2B HTTP/1.1\r\nHOSTContent-Type: application/x-test\r\nContent-Length: "
         "3\r\n\r\n" +
             std::string("a\0b", 3)},
        {"DELETE", std::nullopt, {}, "DELETE /p?q=%2B HTTP/1.1\r\nHOST\r\n"},
    };
#endif
    // Port 0 means the raw server did not start listening.
    ASSERT_GT(server.port(), 0);
    // Includes its CR LF. For DELETE, "HOST\r\n" therefore becomes the Host line followed by the
    // blank line that ends the head.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    const auto session = URLSession::make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        URLRequest request(url(server.baseURL() + "/p?q=%2B"));
        request.httpMethod = c.method;
        request.httpBody = c.body;
        request.allHTTPHeaderFields = c.headers;
        const Answer answer = exchange(*session, request);
        ASSERT_NE(answer.http(), nullptr);
        EXPECT_EQ(answer.http()->statusCode(), 201);
        // The whole field map is compared, so an extra or missing field fails the case.
        EXPECT_EQ(answer.http()->allHeaderFields(), expectedFields);
        EXPECT_EQ(stringFromData(answer.data.value_or(Data())), "ok");

        // The last raw request the server recorded is the one this case sent.
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        std::string expected = c.expected;
        // Each expected text contains exactly one HOST, and it is replaced in place.
        expected.replace(expected.find("HOST"), 4, host);
        EXPECT_EQ(requests.back(), expected);
    }
}

// Two rounds of four requests. After each round, every logged request must come from one source
// port, i.e. all eight shared a single connection.
TEST_F(URLSessionTest, SequentialRequestsShareOneConnection) {
    const auto session = URLSession::make();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            const Answer answer = exchange(*session, URLRequest(address("/echo")));
            ASSERT_FALSE(answer.error.has_value()) << answer.error->description;
        }
        std::set<int> ports;
        for (const auto& entry : log_.entries()) {
            ports.insert(entry.remotePort);
        }
        EXPECT_EQ(ports.size(), 1U) << "after round " << round;
    }
}

// The /slow answer is held until the gate opens, so a 0.3 second timeout on the request must end
// the task first.
TEST_F(URLSessionTest, TimeoutFailsTheTaskOnce) {
    const auto session = URLSession::make();
    Answers answers(1);
    // The third argument, 0.3, is the request's timeout in seconds. The cache policy only fills
    // the argument before it.
    session
        ->dataTask(
            URLRequest(address("/slow"), URLRequestCachePolicy::reloadIgnoringLocalCacheData, 0.3),
            answers.completion(0))
        ->resume();
    ASSERT_TRUE(answers.waitForCalls(1));
    const Answer answer = answers.answer(0);
    ASSERT_TRUE(answer.error.has_value());
    // A timed-out task gets the timeout code, no data and no response.
    EXPECT_EQ(answer.error->code, transport_error::kTimedOut);
    EXPECT_FALSE(answer.data.has_value());
    EXPECT_EQ(answer.response, nullptr);

    // The session goes on working; its callbacks are serial, so a second call would be seen.
    const Answer next = exchange(*session, URLRequest(address("/echo")));
    EXPECT_FALSE(next.error.has_value());
    // Checked after the second exchange has completed rather than right after the timeout, so a
    // late second call would already be counted.
    EXPECT_EQ(answers.calls(0), 1);
}

// shortBody announces 1000 bytes but sends 9 and closes. badChunks gives "zz" as a chunk size.
// silent closes without sending anything.
TEST_F(URLSessionTest, TransportFailuresGiveOnlyAnError) {
    RawResponseServer shortBody("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
    RawResponseServer badChunks(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
    RawResponseServer silent("");
    // Each raw server must be listening, or its case would fail for an unrelated reason.
    ASSERT_GT(shortBody.port(), 0);
    ASSERT_GT(badChunks.port(), 0);
    ASSERT_GT(silent.port(), 0);
    struct Case {
        std::string name;
        std::string address;
        HTTPHeaderFields headers;
        int expectedCode;
    };
    // All but the last case target something other than server_. The last case sends to server_ a
    // field value containing CR LF, which must be refused.
    const std::vector<Case> cases = {
        {"connection refused",
         "http://127.0.0.1:" + std::to_string(test::closedLocalPort()) + "/",
         {},
         transport_error::kCouldNotConnect},
        {"closed in the middle of the body",
         shortBody.baseURL() + "/",
         {},
         transport_error::kPartialFile},
#ifndef _WIN32  // Wine's WinHTTP reads a chunk size that is no number as the last chunk
        {"broken chunks", badChunks.baseURL() + "/", {}, transport_error::kReceiveError},
#endif
        {"closed without an answer", silent.baseURL() + "/", {}, transport_error::kGotNothing},
        {"not an HTTP address",
         "tarlo-wallet://wallet.tarlo.example/x",
         {},
         transport_error::kUnsupportedProtocol},
        {"header field with a line break",
         server_.baseURL() + "/echo",
         {{"X-Injected", "a\r\nX-Other: b"}},
         transport_error::kBadFunctionArgument},
    };
    const auto session = URLSession::make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLRequest request(url(c.address));
        request.allHTTPHeaderFields = c.headers;
        const Answer answer = exchange(*session, request);
        // Every failure must come as an error alone: no data and no response.
        ASSERT_TRUE(answer.error.has_value());
        EXPECT_EQ(answer.error->code, c.expectedCode) << answer.error->description;
        // The text shown to users must not be empty for any of these codes.
        EXPECT_FALSE(answer.error->localizedDescription().empty());
        EXPECT_FALSE(answer.data.has_value());
        EXPECT_EQ(answer.response, nullptr);
    }
    // Only the injected-field case targets server_, so an empty log shows that the broken request
    // never reached it.
    EXPECT_TRUE(log_.entries().empty()) << "the request with a broken header was sent";
}

// The 302 and its Location are handed back, the response's URL stays /redirect, and exactly one
// request is logged, so /echo was never fetched.
TEST_F(URLSessionTest, RedirectIsDeliveredNotFollowed) {
    const auto session = URLSession::make();
    const Answer answer = exchange(*session, URLRequest(address("/redirect")));
    ASSERT_NE(answer.http(), nullptr);
    EXPECT_EQ(answer.http()->statusCode(), 302);
    EXPECT_EQ(headerValue(answer.http()->allHeaderFields(), "Location"), "/echo");
    EXPECT_EQ(answer.http()->url(), address("/redirect"));
    ASSERT_EQ(log_.entries().size(), 1U);
    EXPECT_EQ(log_.entries()[0].path, "/redirect");
}

// For 200, 204, 404 and 500, data must be present but empty, not absent, and even 500 is no
// transport error.
TEST_F(URLSessionTest, AnswerWithoutBodyGivesEmptyData) {
    const auto session = URLSession::make();
    for (const int status : {200, 204, 404, 500}) {
        SCOPED_TRACE(status);
        const Answer answer =
            exchange(*session, URLRequest(address("/status/" + std::to_string(status))));
        ASSERT_NE(answer.http(), nullptr);
        EXPECT_EQ(answer.http()->statusCode(), status);
        ASSERT_TRUE(answer.data.has_value());
        EXPECT_TRUE(answer.data->empty());
        EXPECT_FALSE(answer.error.has_value());
    }
}

// The session limit is raised to the download's exact size. The download is checked against the
// bytes regenerated with seed 7.
TEST_F(URLSessionTest, LargeBodiesTravelWhole) {
    URLSessionConfiguration configuration;
    configuration.maximumAnswerSize = kLargeBodySize;  // twice the default
    const auto session = URLSession::make(configuration);
    const Answer download = exchange(*session, URLRequest(address("/large")));
    ASSERT_TRUE(download.data.has_value());
    // Compared with == inside EXPECT_TRUE, so a mismatch does not make gtest print both 8 MiB
    // values.
    EXPECT_TRUE(*download.data == randomData(kLargeBodySize, 7));

    URLRequest upload(address("/echo"));
    upload.httpMethod = "POST";
    // 3 MiB + 17 bytes with seed 11: the extra 17 bytes make randomData end partway through a
    // word.
    upload.httpBody = randomData(3 * 1024 * 1024 + 17, 11);
    const Answer echoed = exchange(*session, upload);
    ASSERT_TRUE(echoed.data.has_value());
    EXPECT_TRUE(*echoed.data == *upload.httpBody);
}

// 4 threads times 250 tasks gives 1000 tasks. Thread t makes indexes t*250 to t*250+249, e.g.
// thread 2 makes 500 to 749, each to /index?i=N.
TEST_F(URLSessionTest, ThousandTasksFromSeveralThreadsCompleteOnceEach) {
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kTasksPerThread = 250;
    constexpr std::size_t kTasks = kThreads * kTasksPerThread;
    const auto session = URLSession::make();
    Answers answers(kTasks);
    std::vector<std::thread::id> callers;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes. The rest is captured by
        // reference, which is only valid because every thread is joined before the function
        // returns.
        threads.emplace_back([&, t] {
            for (std::size_t i = t * kTasksPerThread; i < (t + 1) * kTasksPerThread; ++i) {
                session
                    ->dataTask(URLRequest(address("/index?i=" + std::to_string(i))),
                               answers.completion(i))
                    ->resume();
            }
        });
    }
    // Each id is read before join(), because a joined std::thread reports a default id instead of
    // its thread's.
    for (auto& thread : threads) {
        callers.push_back(thread.get_id());
        thread.join();
    }
    // On failure, the message reports how many of the 1000 calls arrived.
    ASSERT_TRUE(answers.waitForCalls(kTasks)) << answers.totalCalls() << " of " << kTasks;
    std::set<std::thread::id> completionThreads;
    for (std::size_t i = 0; i < kTasks; ++i) {
        const Answer answer = answers.answer(i);
        // Each task must complete exactly once with its own index as the body.
        ASSERT_EQ(answers.calls(i), 1) << i;
        ASSERT_TRUE(answer.data.has_value()) << i << ": " << answer.error->description;
        EXPECT_EQ(stringFromData(*answer.data), std::to_string(i));
        completionThreads.insert(answer.thread);
    }
    // All 1000 completions must share one thread, which is neither the test's thread nor any
    // thread that made tasks.
    EXPECT_EQ(completionThreads.size(), 1U);
    EXPECT_NE(*completionThreads.begin(), std::this_thread::get_id());
    for (const auto& caller : callers) {
        EXPECT_NE(*completionThreads.begin(), caller);
    }
}

// Two new sessions and the shared one each run three exchanges. Each session must always use one
// callback thread, the three threads must differ, and none may be the test's thread.
TEST_F(URLSessionTest, EachSessionHasItsOwnCallbackThread) {
    const std::array sessions = {URLSession::make(), URLSession::make(), URLSession::shared()};
    std::array<std::set<std::thread::id>, 3> threads;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t s = 0; s < sessions.size(); ++s) {
            // "/close": the shared session would keep a connection to this server forever.
            threads[s].insert(exchange(*sessions[s], URLRequest(address("/close"))).thread);
        }
    }
    std::set<std::thread::id> all;
    for (const auto& ids : threads) {
        EXPECT_EQ(ids.size(), 1U);
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), 3U);
    EXPECT_EQ(all.count(std::this_thread::get_id()), 0U);
    // shared() must return the same session on every call.
    EXPECT_EQ(URLSession::shared(), URLSession::shared());
}

// waiting is made but not resumed, dropped is resumed and its handle then released, and twice is
// resumed two times.
TEST_F(URLSessionTest, TaskLifecycle) {
    const auto session = URLSession::make();
    Answers answers(3);
    const auto waiting = session->dataTask(URLRequest(address("/echo")), answers.completion(0));
    auto dropped = session->dataTask(URLRequest(address("/echo")), answers.completion(1));
    const auto twice = session->dataTask(URLRequest(address("/echo")), answers.completion(2));

    dropped->resume();
    dropped.reset();  // the session keeps a resumed task going
    twice->resume();
    twice->resume();
    // The two calls expected are those of dropped and twice. waiting has not been resumed.
    ASSERT_TRUE(answers.waitForCalls(2));
    EXPECT_EQ(answers.calls(0), 0) << "completion called before resume()";
    EXPECT_EQ(answers.calls(1), 1);
    EXPECT_TRUE(answers.answer(1).data.has_value());

    // Resuming waiting only now shows that a task made earlier can still be started later.
    waiting->resume();
    ASSERT_TRUE(answers.waitForCalls(3));
    // Everything this session delivers is serial: one more exchange flushes late calls.
    exchange(*session, URLRequest(address("/echo")));
    // twice completes once despite its two resume() calls, and the total stays at three.
    EXPECT_EQ(answers.calls(0), 1);
    EXPECT_EQ(answers.calls(2), 1);
    EXPECT_EQ(answers.totalCalls(), 3U);
}

// Five /slow tasks stay held by the server. late is made but never resumed before the session
// goes.
TEST_F(URLSessionTest, DestroyingASessionCancelsItsTasksInFlight) {
    constexpr std::size_t kTasks = 5;
    auto session = URLSession::make();
    Answers answers(kTasks + 1);
    for (std::size_t i = 0; i < kTasks; ++i) {
        session->dataTask(URLRequest(address("/slow")), answers.completion(i))->resume();
    }
    const auto late = session->dataTask(URLRequest(address("/echo")), answers.completion(kTasks));
    // Waits until at least one /slow request has reached the server, so the destruction finds a
    // task in flight.
    ASSERT_TRUE(log_.waitForPath("/slow"));

    session.reset();  // waits for the cancelled completions
    // Checked right after reset() without waiting: all five cancelled completions must already
    // have run, and none for late, which was never resumed.
    EXPECT_EQ(answers.totalCalls(), kTasks);
    for (std::size_t i = 0; i < kTasks; ++i) {
        const Answer answer = answers.answer(i);
        EXPECT_EQ(answers.calls(i), 1);
        ASSERT_TRUE(answer.error.has_value());
        // Cancellation is reported with the aborted-by-callback code and a description that starts
        // with "cancelled".
        EXPECT_EQ(answer.error->code, transport_error::kAbortedByCallback);
        EXPECT_TRUE(answer.error->description.starts_with("cancelled"))
            << answer.error->description;
        EXPECT_FALSE(answer.data.has_value());
        EXPECT_EQ(answer.response, nullptr);
    }

    // A task of the destroyed session is cancelled as soon as it is resumed.
    late->resume();
    // Checked with no wait: the test expects late's completion to have run by the time resume()
    // returns.
    EXPECT_EQ(answers.calls(kTasks), 1);
    EXPECT_EQ(answers.answer(kTasks).error->code, transport_error::kAbortedByCallback);
}

// The echo task's completion takes the only session reference out of the holder and releases it
// while running on that session's own callback thread.
TEST_F(URLSessionTest, ACompletionMayDropTheLastReferenceToItsSession) {
    struct Holder {
        std::mutex mutex;
        std::shared_ptr<URLSession> session;
    };
    auto holder = std::make_shared<Holder>();
    holder->session = URLSession::make();
    Answers answers(2);
    // A /slow task in flight gives the session destruction something to cancel. Its completion is
    // recorded at index 1.
    holder->session->dataTask(URLRequest(address("/slow")), answers.completion(1))->resume();
    ASSERT_TRUE(log_.waitForPath("/slow"));

    const auto recordFirst = answers.completion(0);
    holder->session
        ->dataTask(URLRequest(address("/echo")),
                   [holder, recordFirst](std::optional<Data> data,
                                         std::shared_ptr<const URLResponse> response,
                                         std::optional<TransportError> error) {
                       std::shared_ptr<URLSession> last;
                       {
                           std::lock_guard lock(holder->mutex);
                           // Moved out under the lock, so the local last becomes the only
                           // reference left.
                           last = std::move(holder->session);
                       }
                       last.reset();  // destroys the session on its own callback thread
                       // Recorded after the session is gone, so the recorded answer shows that the
                       // completion went on after dropping its session's last reference.
                       recordFirst(std::move(data), std::move(response), std::move(error));
                   })
        ->resume();
    // Both the echo completion and the cancelled /slow completion must arrive.
    ASSERT_TRUE(answers.waitForCalls(2));
    EXPECT_TRUE(answers.answer(0).data.has_value());
    const Answer slow = answers.answer(1);
    ASSERT_TRUE(slow.error.has_value());
    EXPECT_EQ(slow.error->code, transport_error::kAbortedByCallback);
    EXPECT_EQ(answers.calls(0), 1);
    EXPECT_EQ(answers.calls(1), 1);
}

// Covers cancel() on a task in flight, on one not yet resumed, and on one already finished, and
// then checks with a fourth task that nothing was delivered twice.
TEST_F(URLSessionTest, CancelEndsATaskOnceInEveryState) {
    const auto session = URLSession::make();
    Answers answers(4);
    // In flight: the server holds the answer back.
    const auto inFlight = session->dataTask(URLRequest(address("/slow")), answers.completion(0));
    inFlight->resume();
    ASSERT_TRUE(log_.waitForPath("/slow"));
    // The source port of the held /slow request. The /echo requests must later arrive from other
    // ports.
    const int slowPort = log_.entries().back().remotePort;
    // The second cancel() must not lead to a second completion.
    inFlight->cancel();
    inFlight->cancel();
    ASSERT_TRUE(answers.waitForCalls(1));
    // Not resumed yet: it ends once it is resumed, without reaching the server.
    const auto early = session->dataTask(URLRequest(address("/echo")), answers.completion(1));
    early->cancel();
    // Cancelling before resume() delivers nothing yet. The cancelled answer comes once resume() is
    // called.
    EXPECT_EQ(answers.calls(1), 0);
    early->resume();
    // Finished: a cancel changes nothing.
    const auto finished = session->dataTask(URLRequest(address("/echo")), answers.completion(2));
    finished->resume();
    // The three calls are inFlight's, early's and finished's.
    ASSERT_TRUE(answers.waitForCalls(3));
    finished->cancel();
    // Lets the server's held /slow handler return now that nothing waits for it.
    gate_.open();
    // Everything this session delivers is serial: one more exchange flushes late calls.
    const auto next = session->dataTask(URLRequest(address("/echo")), answers.completion(3));
    next->resume();
    ASSERT_TRUE(answers.waitForCalls(4));

    // Indexes 0 and 1 are the two cancelled tasks, and both must carry the cancellation error.
    for (std::size_t i : {0U, 1U}) {
        SCOPED_TRACE(i);
        const Answer answer = answers.answer(i);
        EXPECT_EQ(answers.calls(i), 1);
        ASSERT_TRUE(answer.error.has_value());
        EXPECT_EQ(answer.error->code, transport_error::kAbortedByCallback);
        EXPECT_TRUE(answer.error->description.starts_with("cancelled"));
        EXPECT_FALSE(answer.data.has_value());
        EXPECT_EQ(answer.response, nullptr);
        // Cancelled completions come from the session's thread, not the thread that called
        // cancel().
        EXPECT_NE(answer.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(answers.calls(2), 1);
    EXPECT_FALSE(answers.answer(2).error.has_value());
    EXPECT_FALSE(answers.answer(3).error.has_value());
    EXPECT_EQ(answers.totalCalls(), 4U);
    // The cancelled request never reached /echo, and its connection was closed, not reused.
    std::size_t echoes = 0;
    for (const auto& entry : log_.entries()) {
        // Only finished and next reached /echo, so early never left the client.
        echoes += entry.path == "/echo";
        if (entry.path == "/echo") {
            EXPECT_NE(entry.remotePort, slowPort);
        }
    }
    EXPECT_EQ(echoes, 2U);
}

// Cancels come from three test threads and from completions on the session's thread while answers
// arrive. A task may then end either cancelled or with its own answer, but exactly once.
TEST_F(URLSessionTest, CancelFromOtherThreadsAndCompletionsWhileAnswersArrive) {
    // Half of the tasks are cancelled by other threads, some of them by completions on the
    // session's own thread, while the answers arrive: every task completes exactly once.
    constexpr std::size_t kTasks = 400;
    const auto session = URLSession::make();
    Answers answers(kTasks);
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks(kTasks);
    for (std::size_t i = 0; i < kTasks; ++i) {
        URLRequest request(url(server_.baseURL() + "/index?i=" + std::to_string(i)));
        // Every eighth index (0, 8, ..., 392) is paired with the next one: the completion of task
        // i cancels task i+1. The bound keeps i+1 inside the 400 tasks.
        if (i % 8 == 0 && i + 1 < kTasks) {
            // This completion cancels the next task, from the session's thread.
            auto record = answers.completion(i);
            // A shared slot for task i+1, which is made only after the completion of task i has
            // captured the slot. It is filled right after that task is made.
            auto next = std::make_shared<std::shared_ptr<URLSessionDataTask>>();
            tasks[i] = session->dataTask(
                std::move(request), [record, next](std::optional<Data> data,
                                                   std::shared_ptr<const URLResponse> response,
                                                   std::optional<TransportError> error) {
                    // Cancels the paired task in whatever state it is in when this completion
                    // runs.
                    if (*next) {
                        (*next)->cancel();
                    }
                    record(std::move(data), std::move(response), std::move(error));
                });
            tasks[i + 1] = session->dataTask(
                URLRequest(url(server_.baseURL() + "/index?i=" + std::to_string(i + 1))),
                answers.completion(i + 1));
            *next = tasks[i + 1];
            // Skips the paired index, since it was made here.
            ++i;
            continue;
        }
        tasks[i] = session->dataTask(std::move(request), answers.completion(i));
    }
    std::vector<std::thread> cancellers;
    // Thread t cancels t, t+6, t+12 and so on. That covers the indexes whose remainder mod 6 is 0,
    // 1 or 2, e.g. 0, 1, 2, 6, 7, 8: half of all tasks.
    for (int t = 0; t < 3; ++t) {
        cancellers.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < kTasks; i += 6) {
                tasks[i]->cancel();
            }
        });
    }
    // Resumes run on the test thread while the cancellers run, so a cancel may land before, during
    // or after a task's start.
    for (const auto& task : tasks) {
        task->resume();
    }
    for (auto& canceller : cancellers) {
        canceller.join();
    }
    ASSERT_TRUE(answers.waitForCalls(kTasks));
    // One more exchange after all 400 calls flushes any late second call into the count.
    exchange(*session, URLRequest(address("/echo")));
    EXPECT_EQ(answers.totalCalls(), kTasks);
    for (std::size_t i = 0; i < kTasks; ++i) {
        ASSERT_EQ(answers.calls(i), 1) << i;
        const Answer answer = answers.answer(i);
        // A task that was cancelled too late ends normally, with its own index as the body.
        if (answer.error) {
            EXPECT_EQ(answer.error->code, transport_error::kAbortedByCallback);
        } else {
            EXPECT_EQ(stringFromData(answer.data.value_or(Data())), std::to_string(i));
        }
    }
}

// Three exchanges: the agent session, the agent session with a request that sets its own
// User-Agent, and a default session.
TEST_F(URLSessionTest, ConfiguredUserAgentAndRequestTimeout) {
    const auto agent = URLSession::make({.userAgent = "tarlo-test/1.0"});
    exchange(*agent, URLRequest(address("/echo")));
    URLRequest own(address("/echo"));
    own.setValue("own-agent", "User-Agent");
    exchange(*agent, own);
    exchange(*URLSession::make(), URLRequest(address("/echo")));
    const auto entries = log_.entries();
    ASSERT_EQ(entries.size(), 3U);
    const auto agentOf = [](const ServerLog::Entry& entry) {
        auto it = entry.headers.find("User-Agent");
        return it == entry.headers.end() ? std::string("(none)") : it->second;
    };
    // The session's agent fills the field when the request has none, the request's own value wins
    // over it, and a default session sends no User-Agent.
    EXPECT_EQ(agentOf(entries[0]), "tarlo-test/1.0");
    EXPECT_EQ(agentOf(entries[1]), "own-agent");
    EXPECT_EQ(agentOf(entries[2]), "(none)");

    // The session's timeout replaces the request's own 60 seconds.
    const auto quick = URLSession::make({.timeoutIntervalForRequest = 0.3});
    // The request's default timeout would let /slow answer after 30 s, so this error shows that
    // the session's 0.3 s was used.
    const Answer slow = exchange(*quick, URLRequest(address("/slow")));
    ASSERT_TRUE(slow.error.has_value());
    EXPECT_EQ(slow.error->code, transport_error::kTimedOut) << slow.error->description;

    // A user agent that would break the request line fails the task, not the process.
    const auto broken = URLSession::make({.userAgent = "a\r\nX-Injected: 1"});
    const Answer refused = exchange(*broken, URLRequest(address("/echo")));
    ASSERT_TRUE(refused.error.has_value());
    // The session is still made, and only its task fails, with the bad-argument code.
    EXPECT_EQ(refused.error->code, transport_error::kBadFunctionArgument);
}

// The dead proxy turns any attempt to use it into a could-not-connect error, so the error tells
// whether a proxy was used.
TEST_F(URLSessionTest, ProxyFromTheEnvironmentUnlessConfigured) {
    // A proxy nobody listens on, the way a user's environment may name one.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(test::closedLocalPort());
#ifndef _WIN32
    // On Linux the environment names the platform's proxy (on Windows: WinHTTP's setting).
    ::setenv("http_proxy", deadProxy.c_str(), 1);
    // On Linux, a default session follows http_proxy and fails. An empty configured proxy disables
    // the proxy, even with the variable set.
    const Answer viaEnvironment = exchange(*URLSession::make(), URLRequest(address("/echo")));
    const Answer noProxy = exchange(*URLSession::make({.proxy = ""}), URLRequest(address("/echo")));
    ::unsetenv("http_proxy");
    // Asserted only after unsetenv, so a failure does not return early and leave the variable set
    // for later tests.
    ASSERT_TRUE(viaEnvironment.error.has_value());
    EXPECT_EQ(viaEnvironment.error->code, transport_error::kCouldNotConnect);
#else
    const Answer noProxy = exchange(*URLSession::make({.proxy = ""}), URLRequest(address("/echo")));
#endif
    // A proxy given in the configuration is used on every platform.
    const Answer configuredDead =
        exchange(*URLSession::make({.proxy = deadProxy}), URLRequest(address("/echo")));
    EXPECT_FALSE(noProxy.error.has_value()) << noProxy.error->description;
    ASSERT_TRUE(configuredDead.error.has_value());
    EXPECT_EQ(configuredDead.error->code, transport_error::kCouldNotConnect);
    // The message names the proxy's port: the address the session tried to reach.
    EXPECT_NE(configuredDead.error->description.find(
                  "port " + deadProxy.substr(deadProxy.rfind(':') + 1) + " "),
              std::string::npos)
        << configuredDead.error->description;
}

#ifndef _WIN32
// HTTPS with a certificate authority made for the test (on Windows: winhttp_tls_test.cpp, with
// a Linux server beside the test program, since there is no OpenSSL to serve TLS with there).

class URLSessionTLSTest : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in place, hence pattern.data(). If it fails, both statics stay
    // null, and each test's SetUp reports the failure.
    static void SetUpTestSuite() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarlo-certs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        // Heap-allocated statics live for the whole suite and are deleted in TearDownTestSuite.
        directory_ = new std::string(pattern);
        certificates_ = new emulator::TestCertificates();
        // If generation fails, certificates_ goes back to null while directory_ is kept, so
        // SetUp's message can point to the log in that folder.
        if (!emulator::generateTestCertificates(*directory_, certificates_)) {
            delete certificates_;
            certificates_ = nullptr;
        }
    }
    // Removes the whole temporary folder, certificates and FIFO included, ignoring errors.
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
        if (directory_ != nullptr) {
            std::error_code ignored;
            std::filesystem::remove_all(*directory_, ignored);
            delete directory_;
            directory_ = nullptr;
        }
    }
    // Each test gets its own TLS server with the generated certificate and key, and the same
    // routes as the plain server.
    void SetUp() override {
        ASSERT_NE(certificates_, nullptr)
            << "the openssl program could not make the test certificates (see openssl.log in "
            << (directory_ != nullptr ? *directory_ : std::string("no temporary directory")) << ")";
        server_ = std::make_unique<TestHTTPServer>(certificates_->serverCertificateFile,
                                                   certificates_->serverPrivateKeyFile);
        addRoutes(server_->server(), log_, gate_);
        ASSERT_TRUE(server_->start());
    }
    void TearDown() override { gate_.open(); }

    URL address(const std::string& path) const { return url(server_->baseURL() + path); }

    // Static inline members are shared by every test in the suite.
    static inline emulator::TestCertificates* certificates_ = nullptr;
    static inline std::string* directory_ = nullptr;
    ServerLog log_;
    Gate gate_;
    // A unique_ptr because the server can only be built after SetUp has checked the certificates.
    std::unique_ptr<TestHTTPServer> server_;
};

TEST_F(URLSessionTLSTest, TrustsTheAdditionalAuthorityOnEveryConnection) {
    // The first configuration member is the additional authority file, the same one named
    // additionalCAFile below.
    const auto session = URLSession::make({certificates_->caCertificateFile});
    // The server closes each connection, so each request makes a new TLS connection.
    for (int i = 0; i < 3; ++i) {
        const Answer answer = exchange(*session, URLRequest(address("/close")));
        ASSERT_FALSE(answer.error.has_value()) << answer.error->description;
        ASSERT_NE(answer.http(), nullptr);
        EXPECT_EQ(answer.http()->statusCode(), 200);
        EXPECT_EQ(stringFromData(answer.data.value_or(Data())), "closed");
    }
    std::set<int> ports;
    for (const auto& entry : log_.entries()) {
        ports.insert(entry.remotePort);
    }
    // Three distinct ports mean three TLS connections, each verified against the added authority.
    EXPECT_EQ(ports.size(), 3U);
}

TEST_F(URLSessionTLSTest, TunnelsThroughAConnectProxy) {
    test::ConnectProxy proxy;
    ASSERT_GT(proxy.port(), 0);
    const auto session = URLSession::make(
        {.additionalCAFile = certificates_->caCertificateFile, .proxy = proxy.address()});
    for (int i = 0; i < 2; ++i) {
        const Answer answer = exchange(*session, URLRequest(address("/echo")));
        ASSERT_FALSE(answer.error.has_value()) << answer.error->description;
        EXPECT_EQ(answer.http()->statusCode(), 200);
    }
    // One tunnel, kept for the second request; the target is the server, TLS inside the tunnel.
    EXPECT_EQ(proxy.tunnelCount(), 1U);
    // Exactly one CONNECT line, naming the server's host and port: both requests went through a
    // single tunnel.
    ASSERT_EQ(proxy.requestLines().size(), 1U);
    EXPECT_EQ(proxy.requestLines()[0],
              "CONNECT 127.0.0.1:" + std::to_string(server_->port()) + " HTTP/1.1");
    // Both requests reached the server through that tunnel.
    EXPECT_EQ(log_.entries().size(), 2U);
}

// With only the system authorities, verification of the test server fails. A missing file and a
// file holding only a private key are both reported as a bad authority file.
TEST_F(URLSessionTLSTest, AnUnknownAuthorityIsATransportError) {
    struct Case {
        std::string name;
        URLSessionConfiguration configuration;
        int expectedCode;
    };
    const std::vector<Case> cases = {
        {"system authorities only", {}, transport_error::kPeerFailedVerification},
        {"missing authority file",
         {"/nonexistent/tarlo-ca.pem"},
         transport_error::kCACertificateBadFile},
        {"authority file with no certificate",
         {certificates_->serverPrivateKeyFile},
         transport_error::kCACertificateBadFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = URLSession::make(c.configuration);
        const Answer answer = exchange(*session, URLRequest(address("/echo")));
        ASSERT_TRUE(answer.error.has_value());
        EXPECT_EQ(answer.error->code, c.expectedCode) << answer.error->description;
        EXPECT_FALSE(answer.data.has_value());
        EXPECT_EQ(answer.response, nullptr);
    }
    // No case may let a request reach the server.
    EXPECT_TRUE(log_.entries().empty());
}

// The authority file is read when the session is made, on the caller's thread: a FIFO nobody
// writes, a folder or a device must fail the https tasks with the reason, not hold the caller.
TEST_F(URLSessionTLSTest, AnAuthorityFileThatIsNoRegularFileFailsWithoutBlocking) {
    // A FIFO in the suite's temporary folder, removed again at the end of the test.
    const std::string fifo = *directory_ + "/authorities.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Three paths that exist but are not regular files: the FIFO, the folder itself and /dev/zero.
    for (const std::string& path : {fifo, *directory_, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        // The session is made on another thread, so a blocking open or read shows up as a timeout
        // instead of hanging the test.
        auto made = std::async(std::launch::async,
                               [&] { return URLSession::make({.additionalCAFile = path}); });
        // Waits at most 10 seconds for the session to be made.
        if (made.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "making the session blocks on the file";
            // A writer that closes at once gives the blocked reader its end of file.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        }
        // Waits for the session to finish being made, after the fallback writer above if that was
        // needed.
        const auto session = made.get();
        const Answer answer = exchange(*session, URLRequest(address("/echo")));
        ASSERT_TRUE(answer.error.has_value());
        EXPECT_EQ(answer.error->code, transport_error::kCACertificateBadFile);
        // The description must name the path followed by ": not a regular file".
        EXPECT_NE(answer.error->description.find(path + ": not a regular file"), std::string::npos)
            << answer.error->description;
    }
    ::unlink(fifo.c_str());
}

#endif  // _WIN32

#ifndef _WIN32
// Every platform's session names its failures with libcurl's codes and texts.
TEST(TransportErrorCodes, AreLibcurlsCodesWithItsTexts) {
    // Each listed code's short text must equal libcurl's text for the same value.
    for (const int code :
         {transport_error::kUnsupportedProtocol, transport_error::kFailedInit,
          transport_error::kCouldNotResolveProxy, transport_error::kCouldNotResolveHost,
          transport_error::kCouldNotConnect, transport_error::kPartialFile,
          transport_error::kOutOfMemory, transport_error::kTimedOut,
          transport_error::kAbortedByCallback, transport_error::kBadFunctionArgument,
          transport_error::kGotNothing, transport_error::kSendError, transport_error::kReceiveError,
          transport_error::kPeerFailedVerification, transport_error::kBadContentEncoding,
          transport_error::kFileSizeExceeded, transport_error::kCACertificateBadFile}) {
        // The cast to CURLcode works only if the values match libcurl's, which is what this test
        // requires.
        EXPECT_STREQ(transport_error::shortText(code),
                     curl_easy_strerror(static_cast<CURLcode>(code)))
            << code;
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace tarlo::platform
