// Tests of the wallet service emulator, spoken to over real sockets with cpp-httplib's client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httplib_config.h"
#include "test_certificates.h"
#include "wallet_service_emulator.h"

namespace tarlo::emulator {
namespace {

using Json = nlohmann::json;

// Every protocol request must carry this exact content type, and the tests expect JSON answers to
// use it as well.
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kClient[] = "client-1";

// Headers of a well-formed GET, the JSON content type and the bundle header; get() uses them
// unless a test passes its own set.
httplib::Headers protocolHeaders() {
    return {{"Content-Type", kJsonType}, {"X-Bundle-ID", "com.example.host"}};
}

// Puts request_id first and client_id second; the violation cases show that the reverse order, a
// third item or no query at all are rejected.
std::string resultTarget(const std::string& requestId, const std::string& clientId = kClient) {
    return "/api/v2/a2a/result?request_id=" + requestId + "&client_id=" + clientId;
}

// `text` is `prefix` followed by `digits` lowercase hex digits.
bool isHex(const std::string& text, std::string_view prefix, std::size_t digits) {
    // The length is checked first, so a short or long text fails before the prefix and digit
    // checks; uppercase hex digits fail too.
    return text.size() == prefix.size() + digits && text.compare(0, prefix.size(), prefix) == 0 &&
           text.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

Json jsonOf(const httplib::Result& result) {
    // Parses without throwing: a failed request gives a null Json and an unparsable body gives a
    // discarded value, so comparisons against them just fail.
    return result ? Json::parse(result->body, nullptr, false) : Json();
}

// Sends one request over a fresh socket and returns everything the server sent until it closed
// the connection (the request asks for that) or 10 seconds passed.
std::string rawExchange(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 10-second receive timeout bounds the read loop below when the server keeps the
    // connection open.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; a failed connect or short
    // send leaves received empty.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        ssize_t n = 0;
        // Reads until the peer closes (recv returns 0), an error occurs, or the timeout makes recv
        // return -1.
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return received;
}

class EmulatorTest : public ::testing::Test {
protected:
    // Each test gets a fresh emulator and a keep-alive client aimed at its base URL; the ASSERT
    // makes SetUp stop when start fails.
    void SetUp() override {
        ASSERT_TRUE(emulator.start());
        client = makeClient();
    }

    std::unique_ptr<httplib::Client> makeClient() const {
        auto made = std::make_unique<httplib::Client>(emulator.baseURL());
        made->set_connection_timeout(5, 0);
        made->set_read_timeout(10, 0);
        // Keep-alive lets a series of calls share one connection, which the connection-count
        // checks rely on.
        made->set_keep_alive(true);
        made->set_tcp_nodelay(true);
        return made;
    }

    httplib::Result get(const std::string& target, httplib::Headers headers = protocolHeaders()) {
        return client->Get(target.c_str(), headers);
    }

    // Sends the body with the JSON content type and the bundle header, the form the prepare and
    // token endpoints accept.
    httplib::Result post(const std::string& path, const std::string& body) {
        return client->Post(path.c_str(), {{"X-Bundle-ID", "com.example.host"}}, body, kJsonType);
    }

    // Registers a request and returns its id, or an empty string when the answer failed or has no
    // request_id.
    std::string prepare(const Json& body) {
        const auto result = post("/api/v2/a2a/prepare", body.dump());
        EXPECT_TRUE(result && result->status == 200);
        return jsonOf(result).value("request_id", "");
    }

    std::string prepareLogin() { return prepare({{"client_id", kClient}, {"type", "auth"}}); }

    WalletServiceEmulator emulator;
    std::unique_ptr<httplib::Client> client;
};

// Walks prepare, result, approval, code exchange and account lookup in order, then checks what the
// emulator recorded along the way.
TEST_F(EmulatorTest, LoginFlowFromRegistrationToAccount) {
    const auto prepared = post("/api/v2/a2a/prepare", R"({"client_id":"client-1","type":"auth"})");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->status, 200);
    const Json registration = jsonOf(prepared);
    const std::string id = registration.value("request_id", "");
    // A request id is exactly 32 lowercase hex digits with no prefix.
    EXPECT_TRUE(isHex(id, "", 32)) << id;
    EXPECT_EQ(registration["expires_in"], 600);
    EXPECT_EQ(prepared->get_header_value("Content-Type"), kJsonType);

    // Before any decision is made, the result endpoint reports status prepare together with the
    // id.
    EXPECT_EQ(jsonOf(get(resultTarget(id))), (Json{{"request_id", id}, {"status", "prepare"}}));
    ASSERT_TRUE(emulator.decide(id, Decision::approve));
    const Json confirmed = jsonOf(get(resultTarget(id)));
    EXPECT_EQ(confirmed["status"], "confirm");
    const std::string code = confirmed.value("result", "");
    ASSERT_FALSE(code.empty());
    // Reading the result after approval is what marks the code as issued.
    EXPECT_TRUE(emulator.request(id)->codeIssued);

    // The exchange body has exactly these four keys, with client_secret empty and grant_type
    // "code", as the violation cases require.
    const Json exchange{
        {"client_id", kClient}, {"client_secret", ""}, {"code", code}, {"grant_type", "code"}};
    const auto tokenAnswer = post("/api/v2/oauth/token", exchange.dump());
    ASSERT_TRUE(tokenAnswer);
    EXPECT_EQ(tokenAnswer->status, 200);
    const Json token = jsonOf(tokenAnswer);
    EXPECT_EQ(token["expires_in"], 3600);
    EXPECT_EQ(token["token_type"], "Bearer");
    EXPECT_TRUE(token["refresh_token"].is_string());
    const std::string accessToken = token.value("access_token", "");
    EXPECT_TRUE(emulator.request(id)->codeUsed);

    // A code is exchanged once.
    const auto reused = post("/api/v2/oauth/token", exchange.dump());
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->status, 400);
    EXPECT_EQ(jsonOf(reused), (Json{{"error", "invalid_grant"}}));

    auto headers = protocolHeaders();
    headers.emplace("Authorization", "Bearer " + accessToken);
    const Json account = jsonOf(get("/api/v2/oauth/userinfo", headers));
    const UserInfo expected = WalletServiceEmulator::defaultUserInfo(kClient);
    EXPECT_EQ(
        account,
        (Json{{"userid", expected.userid}, {"address", expected.address}, {"sub", expected.sub}}));
    EXPECT_TRUE(isHex(expected.address, "0x", 40));

    // An unknown bearer token and a non-Bearer scheme both answer 401, as does the request below
    // with no Authorization header.
    for (const char* authorization : {"Bearer not-issued", "Basic abc"}) {
        auto wrong = protocolHeaders();
        wrong.emplace("Authorization", authorization);
        const auto rejected = get("/api/v2/oauth/userinfo", wrong);
        ASSERT_TRUE(rejected);
        EXPECT_EQ(rejected->status, 401) << authorization;
    }
    const auto anonymous = get("/api/v2/oauth/userinfo");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);

    EXPECT_TRUE(emulator.violations().empty());
    const auto records = emulator.recordedRequests();
    // Nine requests: prepare, two results, two token posts, the accepted userinfo, the two
    // rejected ones and the anonymous one.
    ASSERT_EQ(records.size(), 9u);
    EXPECT_EQ(records[0].method, "POST");
    EXPECT_EQ(records[0].path, "/api/v2/a2a/prepare");
    // The lowercase name finds the header that was sent as X-Bundle-ID.
    EXPECT_EQ(records[0].header("x-bundle-id"), "com.example.host");
    EXPECT_EQ(Json::parse(records[0].body), (Json{{"client_id", kClient}, {"type", "auth"}}));
    // records[1] is the first result GET; its query is kept apart from the path, exactly as sent.
    EXPECT_EQ(records[1].query, "request_id=" + id + "&client_id=client-1");
}

// A code belongs to the client that prepared the login: another client's exchange and an unknown
// code both get 400, and the right client can still exchange it afterwards.
TEST_F(EmulatorTest, TokenNeedsTheClientThatLoggedIn) {
    emulator.setAutoDecision(Decision::approve);
    const std::string id = prepareLogin();
    const std::string code = jsonOf(get(resultTarget(id))).value("result", "");
    // User info set after the code was issued but before the exchange is what userinfo later
    // returns.
    emulator.setUserInfo(kClient, UserInfo{"42", "0x" + std::string(40, 'a'), "subject"});
    auto exchange = [&](const char* clientId) {
        return post("/api/v2/oauth/token", Json{{"client_id", clientId},
                                                {"client_secret", ""},
                                                {"code", code},
                                                {"grant_type", "code"}}
                                               .dump());
    };
    EXPECT_EQ(exchange("client-2")->status, 400);
    EXPECT_EQ(post("/api/v2/oauth/token", Json{{"client_id", kClient},
                                               {"client_secret", ""},
                                               {"code", "never-issued"},
                                               {"grant_type", "code"}}
                                              .dump())
                  ->status,
              400);
    const auto granted = exchange(kClient);
    ASSERT_EQ(granted->status, 200);
    auto headers = protocolHeaders();
    headers.emplace("Authorization", "Bearer " + jsonOf(granted).value("access_token", ""));
    EXPECT_EQ(jsonOf(get("/api/v2/oauth/userinfo", headers))["userid"], "42");
}

TEST_F(EmulatorTest, SigningReturnsAnArrayOfSignatures) {
    emulator.setAutoDecision(Decision::approve);
    // Sign data may be a JSON object or a string; each answer's result is JSON text holding one
    // signature of "0x" and 130 hex digits.
    for (const Json& data : {Json{{"message", "hello"}}, Json("eyJhbGciOi.eyJzdWIiOi.c2ln")}) {
        const std::string id = prepare({{"client_id", kClient}, {"type", "sign"}, {"data", data}});
        const Json answer = jsonOf(get(resultTarget(id)));
        EXPECT_EQ(answer["status"], "confirm");
        const Json signatures = Json::parse(answer.value("result", ""), nullptr, false);
        ASSERT_TRUE(signatures.is_array()) << answer;
        ASSERT_EQ(signatures.size(), 1u);
        EXPECT_TRUE(isHex(signatures[0].get<std::string>(), "0x", 130));
        // lastRequest is the request registered in this iteration, with data kept as sent and
        // result equal to the string the endpoint returned.
        const auto registered = emulator.lastRequest();
        ASSERT_TRUE(registered);
        EXPECT_EQ(registered->type, "sign");
        EXPECT_EQ(registered->data, data);
        EXPECT_EQ(registered->result, answer["result"]);
    }
}

TEST_F(EmulatorTest, ResultFollowsTheDecision) {
    struct Case {
        Decision decision;
        int status;
        Json body;  // without request_id
    };
    // One row per decision; only cancel answers 404, and only the 200 answers carry request_id
    // next to the status.
    const Case cases[] = {
        {Decision::none, 200, {{"status", "prepare"}}},
        {Decision::leavePending, 200, {{"status", "pending"}}},
        {Decision::reject, 200, {{"status", "unknown"}}},
        {Decision::cancel, 404, {{"error", "canceled"}}},
    };
    for (const auto& c : cases) {
        const std::string id = prepareLogin();
        ASSERT_TRUE(emulator.decide(id, c.decision));
        const auto answer = get(resultTarget(id));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << decisionName(c.decision);
        Json expected = c.body;
        if (c.status == 200) {
            expected["request_id"] = id;
        }
        EXPECT_EQ(jsonOf(answer), expected) << decisionName(c.decision);
    }
    // Deciding an unknown id fails, and a well-formed but unregistered id answers 404.
    EXPECT_FALSE(emulator.decide("unknown", Decision::approve));
    EXPECT_EQ(get(resultTarget("0123456789abcdef0123456789abcdef"))->status, 404);

    // With an expiry of 0 a request is expired as soon as it is registered, so its result body is
    // the expired error.
    emulator.setExpiresIn(0);
    const std::string expired = prepareLogin();
    EXPECT_EQ(jsonOf(get(resultTarget(expired))), (Json{{"error", "expired"}}));
    // None of these answers counts as a violation, the 404 ones included.
    EXPECT_TRUE(emulator.violations().empty());
}

// Each case breaks one protocol rule; the emulator must answer 400 with a string error, record
// exactly one violation naming the rule, and record the body as sent.
TEST_F(EmulatorTest, ProtocolViolationsAreAnsweredAndRecorded) {
    const std::string id = prepareLogin();
    struct Case {
        const char* name;
        const char* method;
        std::string target;
        httplib::Headers headers;
        std::string body;
        const char* expected;  // part of the recorded violation
    };
    const httplib::Headers json = protocolHeaders();
    // The content type without the charset parameter, which the emulator refuses.
    const httplib::Headers plainJson{{"Content-Type", "application/json"}};
    const std::string token =
        R"({"client_id":"c","client_secret":"","code":"x","grant_type":"code")";
    // Cases cover the headers, prepare keys and value types, non-JSON bodies, the query shape on
    // each endpoint, method, path, a result asked for by another client, and the token body.
    const Case cases[] = {
        {"no content type", "GET", resultTarget(id), {}, "", "Content-Type"},
        {"other content type", "POST", "/api/v2/a2a/prepare", plainJson,
         R"({"client_id":"c","type":"auth"})", "Content-Type"},
        {"extra key", "POST", "/api/v2/a2a/prepare", json,
         R"({"client_id":"c","type":"auth","nonce":1})", "unexpected key \"nonce\""},
        {"missing type", "POST", "/api/v2/a2a/prepare", json, R"({"client_id":"c"})",
         "missing key \"type\""},
        {"unknown type", "POST", "/api/v2/a2a/prepare", json, R"({"client_id":"c","type":"login"})",
         "\"type\" must be"},
        {"number client id", "POST", "/api/v2/a2a/prepare", json,
         R"({"client_id":7,"type":"auth"})", "\"client_id\" must be a string"},
        {"array data", "POST", "/api/v2/a2a/prepare", json,
         R"({"client_id":"c","type":"sign","data":[1]})", "\"data\" must be"},
        {"not json", "POST", "/api/v2/a2a/prepare", json, "client_id=c", "not a JSON object"},
        {"query on prepare", "POST", "/api/v2/a2a/prepare?x=1", json,
         R"({"client_id":"c","type":"auth"})", "unexpected query"},
        {"wrong method", "GET", "/api/v2/a2a/prepare", json, "", "method must be POST"},
        {"unknown path", "GET", "/api/v2/a2a/status", json, "", "unknown path"},
        {"query order", "GET", "/api/v2/a2a/result?client_id=client-1&request_id=" + id, json, "",
         "query item 1"},
        {"extra query item", "GET", resultTarget(id) + "&x=1", json, "", "exactly two items"},
        {"no query", "GET", "/api/v2/a2a/result", json, "", "missing query"},
        {"other client", "GET", resultTarget(id, "client-2"), json, "", "client_id \"client-2\""},
        {"query on userinfo", "GET", "/api/v2/oauth/userinfo?a=b", json, "", "unexpected query"},
        {"client secret", "POST", "/api/v2/oauth/token", json,
         R"({"client_id":"c","client_secret":"s","code":"x","grant_type":"code"})",
         "\"client_secret\" must be empty"},
        {"grant type", "POST", "/api/v2/oauth/token", json,
         R"({"client_id":"c","client_secret":"","code":"x","grant_type":"authorization_code"})",
         "\"grant_type\" must be"},
        {"missing code", "POST", "/api/v2/oauth/token", json,
         R"({"client_id":"c","client_secret":"","grant_type":"code"})", "missing key \"code\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records are cleared for each case, so violations and recordedRequests hold only this
        // case's entries.
        emulator.clearRecords();
        httplib::Request request;
        request.method = c.method;
        request.path = c.target;
        request.headers = c.headers;
        request.body = c.body;
        // send() puts the method, target and headers on the wire exactly as set, including an
        // empty header set and a query in the target.
        const auto answer = client->send(request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        EXPECT_TRUE(jsonOf(answer)["error"].is_string()) << answer->body;
        const auto violations = emulator.violations();
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_NE(violations[0].find(c.expected), std::string::npos) << violations[0];
        ASSERT_EQ(emulator.recordedRequests().size(), 1u);
        EXPECT_EQ(emulator.recordedRequests()[0].body, c.body);
    }
    // Nothing but the first registration went through.
    EXPECT_EQ(emulator.registeredRequests().size(), 1u);
}

// Each fault replaces the prepare answer; only the content-type fault still lets the request be
// registered, the others answer without registering it.
TEST_F(EmulatorTest, FaultsChangeTheAnswer) {
    // The explicit length 15 keeps every byte; the body must come back byte for byte.
    const std::string notUtf8("\xff\xfe{\"request_id\"", 15);
    // Three mebibytes, to check that a large fault body arrives whole.
    const std::string large(3 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        Fault fault;
        int status;
        std::string body;  // expected exactly; empty: not checked
        bool registers;
    };
    const Case cases[] = {
        {"status", Fault{.status = 503}, 503, "", false},
        {"raw bytes", Fault{.body = notUtf8}, 200, notUtf8, false},
        {"megabytes", Fault{.body = large}, 200, large, false},
        {"empty body", Fault{.status = 502, .body = ""}, 502, "", false},
        {"content type", Fault{.contentType = "text/html"}, 200, "", true},
        {"redirect", Fault{.status = 307, .location = "http://127.0.0.1:1/elsewhere"}, 307, "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t registered = emulator.registeredRequests().size();
        emulator.setFault(Endpoint::prepare, c.fault);
        const auto answer = post("/api/v2/a2a/prepare", R"({"client_id":"c","type":"auth"})");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        // The body is compared when the case names one or the fault sets one, so the empty-body
        // case checks that the answer really is empty.
        if (!c.body.empty() || c.fault.body) {
            // EXPECT_TRUE on == keeps a failure from printing megabytes; only the size is shown.
            EXPECT_TRUE(answer->body == c.body) << answer->body.size();
        }
        if (c.fault.contentType) {
            EXPECT_EQ(answer->get_header_value("Content-Type"), *c.fault.contentType);
        }
        if (c.fault.location) {
            EXPECT_EQ(answer->get_header_value("Location"), *c.fault.location);
        }
        // The count grows by one only for the content-type case.
        EXPECT_EQ(emulator.registeredRequests().size(), registered + (c.registers ? 1 : 0));
    }
    // After clearFaults the same prepare succeeds, and none of the faulted answers counted as a
    // violation.
    emulator.clearFaults();
    EXPECT_EQ(post("/api/v2/a2a/prepare", R"({"client_id":"c","type":"auth"})")->status, 200);
    EXPECT_TRUE(emulator.violations().empty());
}

TEST_F(EmulatorTest, FaultAppliesAsManyTimesAsAsked) {
    // times 2 limits the fault to the next two result requests; the prepare in between is not
    // affected, and the third result answers normally.
    emulator.setFault(Endpoint::result, Fault{.status = 500, .times = 2});
    const std::string id = prepareLogin();
    EXPECT_EQ(get(resultTarget(id))->status, 500);
    EXPECT_EQ(get(resultTarget(id))->status, 500);
    EXPECT_EQ(get(resultTarget(id))->status, 200);
}

// With closeMidBody the emulator declares the fault body's full length but closes after half: 1000
// bytes declared, 500 sent.
TEST_F(EmulatorTest, CloseMidBodySendsHalfOfTheDeclaredLength) {
    emulator.setFault(Endpoint::prepare,
                      Fault{.body = std::string(1000, 'z'), .closeMidBody = true});
    const std::string body = R"({"client_id":"c","type":"auth"})";
    // A raw socket returns whatever bytes arrived, where httplib's client gives no answer at all,
    // as the last check shows.
    const std::string reply =
        rawExchange(emulator.port(),
                    "POST /api/v2/a2a/prepare HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto headerEnd = reply.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos) << reply;
    EXPECT_NE(reply.find("Content-Length: 1000\r\n"), std::string::npos) << reply;
    // Bytes after the blank line that ends the headers: 500 of the 1000 declared.
    EXPECT_EQ(reply.size() - headerEnd - 4, 500u);

    // httplib's client sees a broken answer.
    emulator.setFault(Endpoint::prepare, Fault{.closeMidBody = true});
    EXPECT_FALSE(post("/api/v2/a2a/prepare", body));
}

TEST_F(EmulatorTest, DelayHoldsTheAnswerBack) {
    // A 60-second delay against a 200 ms read timeout: the client gives up with a read error while
    // the server still holds the answer.
    emulator.setFault(Endpoint::prepare, Fault{.delayMs = 60000});
    client->set_read_timeout(0, 200 * 1000);
    const auto answer = post("/api/v2/a2a/prepare", R"({"client_id":"c","type":"auth"})");
    EXPECT_FALSE(answer);
    EXPECT_EQ(answer.error(), httplib::Error::Read);
    // stop() cuts the delay short.
    auto stopped = std::async(std::launch::async, [&] { emulator.stop(); });
    // Twenty seconds bounds stop(); if it waited out the full minute of the delay this check would
    // fail.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(EmulatorTest, AClientThatHangsUpEndsTheDelay) {
    // The request goes over a raw socket so the test decides when the connection closes.
    emulator.setFault(Endpoint::prepare, Fault{.delayMs = 60000});
    const std::string body = R"({"client_id":"c","type":"auth"})";
    const std::string request =
        "POST /api/v2/a2a/prepare HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "X-Bundle-ID: com.example.host\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(emulator.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Once the request is recorded the answer is being held back; then the client goes away.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond until the request is recorded, up to the 10-second deadline.
    while (emulator.recordedRequests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(emulator.recordedRequests().size(), 1U);
    // No hang-up is counted while the client is still connected.
    EXPECT_EQ(emulator.hangUps(), 0U);
    close(fd);
    // The same deadline bounds both waits, so the hang-up must be noticed within what is left of
    // the 10 seconds.
    while (emulator.hangUps() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(emulator.hangUps(), 1U);  // counted when the delay ends, long before its minute
}

// Drives the emulator through its HTTP control endpoints with a separate client that sends none of
// the protocol headers.
TEST_F(EmulatorTest, ControlApi) {
    const std::string id = prepareLogin();
    httplib::Client control(emulator.baseURL());
    auto postJson = [&](const std::string& path, const std::string& body) {
        return control.Post(path.c_str(), body, "application/json");
    };

    // The list holds the one registered request, with decision "none" until one is made.
    const Json listed = jsonOf(control.Get("/control/requests"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["request_id"], id);
    EXPECT_EQ(listed[0]["decision"], "none");

    // The control name "pending" sets Decision::leavePending.
    EXPECT_EQ(
        postJson("/control/requests/" + id + "/decision", R"({"decision":"pending"})")->status,
        200);
    EXPECT_EQ(emulator.request(id)->decision, Decision::leavePending);
    // An unknown id answers 404 and an unknown decision name answers 400.
    EXPECT_EQ(postJson("/control/requests/nope/decision", R"({"decision":"approve"})")->status,
              404);
    EXPECT_EQ(postJson("/control/requests/" + id + "/decision", R"({"decision":"yes"})")->status,
              400);

    // The automatic decision applies to requests registered afterwards; with reject their result
    // reports "unknown".
    EXPECT_EQ(postJson("/control/auto", R"({"decision":"reject"})")->status, 200);
    EXPECT_EQ(jsonOf(get(resultTarget(prepareLogin())))["status"], "unknown");

    // bodyBase64 carries the fault body in base64, and times 1 makes it answer a single result
    // request.
    EXPECT_EQ(postJson("/control/faults/result", R"({"status":503,"bodyBase64":"/w==","times":1})")
                  ->status,
              200);
    const auto faulted = get(resultTarget(id));
    EXPECT_EQ(faulted->status, 503);
    EXPECT_EQ(faulted->body, "\xff");
    // status must be a JSON number, so a string is refused with 400; an unknown endpoint name
    // answers 404.
    EXPECT_EQ(postJson("/control/faults/token", R"({"status":"500"})")->status, 400);
    EXPECT_EQ(postJson("/control/faults/nowhere", "{}")->status, 404);
    EXPECT_EQ(postJson("/control/faults/prepare", R"({"status":500})")->status, 200);
    // DELETE /control/faults removes the prepare fault set just before, so the next prepare
    // succeeds.
    EXPECT_EQ(control.Delete("/control/faults")->status, 200);
    EXPECT_EQ(post("/api/v2/a2a/prepare", R"({"client_id":"c","type":"auth"})")->status, 200);

    get("/api/v2/unknown");
    // Only the unknown API path is a violation; the control requests, which carry no protocol
    // headers, are not counted.
    const Json violations = jsonOf(control.Get("/control/violations"));
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].get<std::string>().find("unknown path"), std::string::npos);

    const Json stats = jsonOf(control.Get("/control/stats"));
    EXPECT_EQ(stats["connections"], emulator.connectionCount());
    // Six API requests: the two prepareLogin calls, the result after auto reject, the faulted
    // result, the prepare after clearing and the unknown path; control calls are not counted.
    EXPECT_EQ(stats["requests"], 6);
    EXPECT_EQ(control.Delete("/control/records")->status, 200);
    EXPECT_TRUE(emulator.recordedRequests().empty());
    EXPECT_EQ(control.Get("/control/nothing")->status, 404);
}

// With keep-alive, all 44 requests of one client share one connection and so one remote port.
TEST_F(EmulatorTest, CountsConnectionsAndKeepsThemAlive) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_FALSE(prepareLogin().empty());
    }
    EXPECT_EQ(emulator.connectionCount(), 1u);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(get(resultTarget(emulator.lastRequest()->requestId))->status, 200);
    }
    EXPECT_EQ(emulator.connectionCount(), 1u);
    std::set<int> ports;
    for (const auto& record : emulator.recordedRequests()) {
        ports.insert(record.remotePort);
    }
    EXPECT_EQ(ports.size(), 1u);

    // A second client opens a second connection, and a control request is enough to count it.
    auto second = makeClient();
    EXPECT_EQ(second->Get("/control/stats")->status, 200);
    EXPECT_EQ(emulator.connectionCount(), 2u);

    // Both clients still hold their connections open: stop() must not wait for them.
    auto stopped = std::async(std::launch::async, [&] { emulator.stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // After stop, running() is false and a request from the first client fails.
    EXPECT_FALSE(emulator.running());
    EXPECT_FALSE(get(resultTarget("x")));
}

// Sixteen threads each run a whole login with their own client and client id, giving one
// connection and one registered request per client.
TEST_F(EmulatorTest, ServesManyClientsAtOnce) {
    emulator.setAutoDecision(Decision::approve);
    constexpr int kClients = 16;
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < kClients; ++i) {
        runs.push_back(std::async(std::launch::async, [this, i] {
            auto own = makeClient();
            const std::string clientId = "client-" + std::to_string(i);
            const auto prepared =
                own->Post("/api/v2/a2a/prepare",
                          Json{{"client_id", clientId}, {"type", "auth"}}.dump(), kJsonType);
            if (!prepared) {
                ADD_FAILURE() << httplib::to_string(prepared.error());
                return false;
            }
            const std::string id = jsonOf(prepared).value("request_id", "");
            const auto result = own->Get(resultTarget(id, clientId).c_str(), protocolHeaders());
            const Json exchange{{"client_id", clientId},
                                {"client_secret", ""},
                                {"code", jsonOf(result).value("result", "")},
                                {"grant_type", "code"}};
            const auto token = own->Post("/api/v2/oauth/token", exchange.dump(), kJsonType);
            return token && token->status == 200;
        }));
    }
    for (auto& run : runs) {
        // Each run gets 60 seconds, so a stuck server fails the test instead of hanging it.
        ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(run.get());
    }
    EXPECT_EQ(emulator.connectionCount(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(emulator.registeredRequests().size(), static_cast<std::size_t>(kClients));
    EXPECT_TRUE(emulator.violations().empty());
}

// Before the first start, port is 0 and baseURL is empty; a second start, a port already taken, or
// missing TLS files make start fail, and calling stop twice is harmless.
TEST(EmulatorLifecycle, StartsOnceAndRestarts) {
    WalletServiceEmulator emulator;
    EXPECT_EQ(emulator.port(), 0);
    EXPECT_EQ(emulator.baseURL(), "");
    ASSERT_TRUE(emulator.start());
    EXPECT_FALSE(emulator.start());
    WalletServiceEmulator other;
    // Reusing the running emulator's port must fail.
    EXPECT_FALSE(other.start(EmulatorOptions{.port = emulator.port()}));
    emulator.stop();
    emulator.stop();
    ASSERT_TRUE(emulator.start());
    EXPECT_EQ(emulator.baseURL(), "http://127.0.0.1:" + std::to_string(emulator.port()));
    // Certificate files that cannot be read make start fail.
    EXPECT_FALSE(other.start(EmulatorOptions{.tls = TLSFiles{"/nonexistent.pem", "/none.key"}}));
}

TEST_F(EmulatorTest, KeepsABoundedHistoryWhenAskedTo) {
    // SetUp already started the emulator with defaults, so it is restarted with options and given
    // a new client for the new port.
    emulator.stop();
    ASSERT_TRUE(emulator.start({.autoDecision = Decision::approve, .historyLimit = 3}));
    client = makeClient();

    // A login whose code is never exchanged, then four that go all the way to the account.
    const std::string unexchanged = prepareLogin();
    const std::string unexchangedCode = jsonOf(get(resultTarget(unexchanged))).value("result", "");
    ASSERT_FALSE(unexchangedCode.empty());
    std::vector<std::string> ids;
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(prepareLogin());
        const std::string code = jsonOf(get(resultTarget(ids.back()))).value("result", "");
        const Json exchange{
            {"client_id", kClient}, {"client_secret", ""}, {"code", code}, {"grant_type", "code"}};
        tokens.push_back(
            jsonOf(post("/api/v2/oauth/token", exchange.dump())).value("access_token", ""));
        auto headers = protocolHeaders();
        headers.emplace("Authorization", "Bearer " + tokens.back());
        ASSERT_EQ(get("/api/v2/oauth/userinfo", headers)->status, 200);
    }
    for (int i = 0; i < 5; ++i) {
        get("/api/v2/nowhere");  // a violation each
    }

    const auto registered = emulator.registeredRequests();
    // Five logins were registered and the first two dropped, leaving ids[1], ids[2] and ids[3] in
    // order.
    ASSERT_EQ(registered.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(registered[i].requestId, ids[i + 1]);
    }
    EXPECT_EQ(emulator.lastRequest()->requestId, ids.back());
    // Recorded requests keep only the last three, the tail of the five bad paths.
    EXPECT_EQ(emulator.recordedRequests().size(), 3u);
    EXPECT_EQ(emulator.recordedRequests().back().path, "/api/v2/nowhere");
    EXPECT_EQ(emulator.violations().size(), 3u);

    // What was forgotten is gone for good, and answers as unknown; the rest still works.
    EXPECT_EQ(get(resultTarget(unexchanged))->status, 404);
    // ids[0] was the second login, dropped along with the unexchanged one, so it answers 404 as
    // well.
    EXPECT_EQ(get(resultTarget(ids[0]))->status, 404);
    EXPECT_EQ(get(resultTarget(ids[3]))->status, 200);
    const Json late{{"client_id", kClient},
                    {"client_secret", ""},
                    {"code", unexchangedCode},
                    {"grant_type", "code"}};
    const auto lateExchange = post("/api/v2/oauth/token", late.dump());
    ASSERT_TRUE(lateExchange);
    // The unexchanged code belonged to a forgotten request, so exchanging it fails.
    EXPECT_EQ(lateExchange->status, 400);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto headers = protocolHeaders();
        headers.emplace("Authorization", "Bearer " + tokens[i]);
        // The token from the forgotten ids[0] login answers 401 and the other three still answer
        // 200.
        EXPECT_EQ(get("/api/v2/oauth/userinfo", headers)->status, i == 0 ? 401 : 200) << i;
    }
}

// Generates certificates in a temp directory named after the process, serves HTTPS with them, and
// checks that a client trusting the test CA gets through under both names while one without it is
// refused.
TEST(EmulatorHttps, ServesWithTheGeneratedCertificates) {
    const auto directory =
        std::filesystem::temp_directory_path() / ("tarlo-emulator-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    TestCertificates certificates;
    ASSERT_TRUE(generateTestCertificates(directory.string(), &certificates));

    WalletServiceEmulator emulator;
    ASSERT_TRUE(emulator.start(EmulatorOptions{
        .tls = TLSFiles{certificates.serverCertificateFile, certificates.serverPrivateKeyFile},
        .autoDecision = Decision::approve}));
    // With TLS files the base URL starts with https.
    ASSERT_EQ(emulator.baseURL().rfind("https://127.0.0.1:", 0), 0u);

    for (const char* host : {"127.0.0.1", "localhost"}) {
        httplib::SSLClient trusting(host, emulator.port());
        trusting.set_ca_cert_path(certificates.caCertificateFile.c_str());
        trusting.enable_server_certificate_verification(true);
        trusting.set_connection_timeout(5, 0);
        trusting.set_read_timeout(10, 0);
        const auto answer = trusting.Post(
            "/api/v2/a2a/prepare", R"({"client_id":"c","type":"sign","data":"x.y.z"})", kJsonType);
        ASSERT_TRUE(answer) << host << " " << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 200);
    }

    // With no test CA set as a trust anchor, verification is expected to fail with
    // SSLServerVerification.
    httplib::SSLClient untrusting("127.0.0.1", emulator.port());
    untrusting.enable_server_certificate_verification(true);
    untrusting.set_connection_timeout(5, 0);
    const auto refused = untrusting.Get("/control/stats");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
    emulator.stop();
    // The directory is removed only when every assertion above passed; a failed ASSERT returns
    // early and leaves it behind.
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace tarlo::emulator
