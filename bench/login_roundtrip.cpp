// The four REST calls of a login (prepare, result, token, userinfo) through the provider,
// against the in-process wallet service emulator, side by side with the floor: a plain libcurl
// program that reuses one easy handle for the same four requests.
//
//   build/default/bench/tarlo_bench_login_roundtrip --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "test_certificates.h"
#include "wallet_service_emulator.h"

namespace {

using namespace tarlo;

// Sent as the client id by every provider call, and also written literally as "bench.client" in
// the curl floor's JSON bodies and query strings, so a change here must be made there too.
constexpr const char* kClientId = "bench.client";

/// One emulator per transport, started on first use and kept for the whole run.
struct Server {
    // Started with autoDecision approve, so the result call finds a decision without any wallet or
    // user taking part.
    emulator::WalletServiceEmulator service;
    // Left empty for the plain server; BM_Library and CurlClient only trust an extra CA when this
    // holds a path.
    std::string caFile;

    // For TLS, certificates are generated into a fixed directory under the system temp path, the
    // CA file is kept for clients, and the server gets the certificate and key; any failure aborts
    // the process, since no benchmark can run without the server.
    explicit Server(bool tls) {
        emulator::EmulatorOptions options{.autoDecision = emulator::Decision::approve};
        if (tls) {
            auto directory = std::filesystem::temp_directory_path() / "tarlo-bench-tls";
            std::filesystem::create_directories(directory);
            emulator::TestCertificates certificates;
            if (!emulator::generateTestCertificates(directory.string(), &certificates)) {
                std::abort();
            }
            caFile = certificates.caCertificateFile;
            options.tls = emulator::TLSFiles{certificates.serverCertificateFile,
                                             certificates.serverPrivateKeyFile};
        }
        if (!service.start(options)) {
            std::abort();
        }
    }
};

// Control passes both static declarations on the first call, so that call starts the plain and the
// TLS emulators together, certificate generation included; later calls only pick one.
Server& server(bool tls) {
    static Server plain(false);
    static Server secure(true);
    return tls ? secure : plain;
}

/// Waits for one asynchronous result.
template <class Record>
Result<Record> await(const std::function<void(TarloWalletAPIProvider::Completion<Record>)>& call) {
    // get() blocks the caller until the completion runs set_value on whatever thread it is called
    // from; a completion called twice would throw std::future_error.
    std::promise<Result<Record>> promise;
    call([&promise](Result<Record> result) { promise.set_value(std::move(result)); });
    return promise.get_future().get();
}

bool libraryLogin(const std::shared_ptr<platform::URLSession>& session) {
    auto provider = TarloWalletAPIProvider::make(session);
    // Each step feeds the next: request id, then result code, then access token; the first failure
    // ends the login with false.
    auto prepare = await<PrepareReponse>([&](auto done) {
        provider->requestPrepare(kClientId, App2AppAuthType::auth, std::move(done));
    });
    if (!prepare.ok())
        return false;
    auto result = await<AuthResultReponse>([&](auto done) {
        provider->requestAuthResult(prepare.value().requestId(), kClientId, std::move(done));
    });
    // A result answer with no code is a failure, since the token call cannot be made without it.
    if (!result.ok() || !result.value().result())
        return false;
    auto token = await<TarloAuthToken>([&](auto done) {
        provider->requestAuthToken(*result.value().result(), kClientId, std::move(done));
    });
    if (!token.ok())
        return false;
    auto user = await<TarloUser>([&](auto done) {
        provider->requestUserInfo(token.value().accessToken(), std::move(done));
    });
    return user.ok();
}

/// The same four calls, each made from the completion of the one before, as the auth manager
/// goes on from an answer: the caller waits once, for the account.
bool chainedLibraryLogin(const std::shared_ptr<platform::URLSession>& session) {
    // The callbacks capture provider, done and fail by reference; each path ends in exactly one
    // set_value, and the final get keeps them alive until then.
    auto provider = TarloWalletAPIProvider::make(session);
    std::promise<bool> done;
    auto fail = [&done] { done.set_value(false); };
    provider->requestPrepare(kClientId, App2AppAuthType::auth, [&](Result<PrepareReponse> prepare) {
        if (!prepare.ok())
            return fail();
        provider->requestAuthResult(
            prepare.value().requestId(), kClientId, [&](Result<AuthResultReponse> result) {
                if (!result.ok() || !result.value().result())
                    return fail();
                provider->requestAuthToken(
                    *result.value().result(), kClientId, [&](Result<TarloAuthToken> token) {
                        if (!token.ok())
                            return fail();
                        provider->requestUserInfo(
                            token.value().accessToken(),
                            [&](Result<TarloUser> user) { done.set_value(user.ok()); });
                    });
            });
    });
    return done.get_future().get();
}

// Points the shared app at the chosen emulator's base URL; the bundle id matches the X-Bundle-ID
// header the curl floor sends.
void configure(const Server& s) {
    platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.bench", {}));
    TarloApp::shared().configure(TarloConfigure(kClientId, 2, s.service.baseURL(), std::nullopt));
}

/// A login on a warm session: `chained` makes each call from the completion before it (one
/// wait for the whole login), else the caller waits for each answer in turn.
void BM_Library(benchmark::State& state, bool tls, bool chained) {
    auto login = chained ? &chainedLibraryLogin : &libraryLogin;
    auto& s = server(tls);
    configure(s);
    // The TLS session adds the emulator's test CA so its certificate verifies.
    auto session = tls ? platform::URLSession::make({.additionalCAFile = s.caFile})
                       : platform::URLSession::make();
    // Done before timing so the timed logins reuse a connection already opened.
    if (!login(session)) {  // warm the session's connection
        state.SkipWithError("login failed");
        return;
    }
    auto before = s.service.connectionCount();
    for (auto _ : state) {
        if (!login(session)) {
            state.SkipWithError("login failed");
            return;
        }
    }
    // Total connections the emulator accepted across all timed iterations; 0 means every login
    // reused a kept-alive connection.
    state.counters["new_connections"] = static_cast<double>(s.service.connectionCount() - before);
}

/// The floor: one reused easy handle, the same requests, the answers parsed just enough.
class CurlClient {
public:
    CurlClient(const Server& s) : base_(s.service.baseURL()) {
        curl_ = curl_easy_init();
        // Keeps libcurl from using signals, as the process also runs the emulator's threads.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlClient::write);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
        if (!s.caFile.empty()) {
            curl_easy_setopt(curl_, CURLOPT_CAINFO, s.caFile.c_str());
        }
    }
    ~CurlClient() { curl_easy_cleanup(curl_); }

    std::optional<nlohmann::json> call(const char* method, const std::string& path,
                                       const std::string& body,
                                       const std::string& authorization = {}) {
        // The write callback appends, so the previous answer must be cleared first.
        body_.clear();
        // Headers are built per call and freed right after the transfer, once the handle no longer
        // needs them.
        curl_slist* headers =
            curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
        headers = curl_slist_append(headers, "X-Bundle-ID: com.example.bench");
        if (!authorization.empty()) {
            headers =
                curl_slist_append(headers, ("Authorization: Bearer " + authorization).c_str());
        }
        std::string url = base_ + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        // The handle is reused, so a GET must reset it explicitly after a POST, or the earlier
        // POST fields would be sent again.
        if (std::string_view(method) == "POST") {
            // libcurl does not copy POSTFIELDS; body is the caller's argument and outlives
            // curl_easy_perform.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        } else {
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        }
        auto code = curl_easy_perform(curl_);
        curl_slist_free_all(headers);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        // A transport error and any status other than 200 both give nullopt, which login treats as
        // failure.
        if (code != CURLE_OK || status != 200) {
            return std::nullopt;
        }
        // Parsing with exceptions off returns a discarded value for invalid JSON instead of
        // throwing.
        auto json = nlohmann::json::parse(body_, nullptr, false);
        if (json.is_discarded())
            return std::nullopt;
        return json;
    }

    // The same four requests as libraryLogin, in order, each using one field of the previous
    // answer.
    bool login() {
        auto prepare =
            call("POST", "/api/v2/a2a/prepare", R"({"client_id":"bench.client","type":"auth"})");
        if (!prepare)
            return false;
        auto id = (*prepare)["request_id"].get<std::string>();
        auto result =
            call("GET", "/api/v2/a2a/result?request_id=" + id + "&client_id=bench.client", "");
        if (!result)
            return false;
        auto code = (*result)["result"].get<std::string>();
        auto token = call("POST", "/api/v2/oauth/token",
                          R"({"client_id":"bench.client","client_secret":"","code":")" + code +
                              R"(","grant_type":"code"})");
        if (!token)
            return false;
        return call("GET", "/api/v2/oauth/userinfo", "",
                    (*token)["access_token"].get<std::string>())
            .has_value();
    }

private:
    // Returning the full byte count tells libcurl every byte was taken; a smaller number would
    // make it abort the transfer.
    static size_t write(char* data, size_t size, size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    }
    std::string base_;
    CURL* curl_;
    std::string body_;
};

// BM_Floor mirrors BM_Library: one untimed login to open the connection, then connections counted
// over the timed loop.
void BM_Floor(benchmark::State& state, bool tls) {
    auto& s = server(tls);
    CurlClient client(s);
    if (!client.login()) {
        state.SkipWithError("login failed");
        return;
    }
    auto before = s.service.connectionCount();
    for (auto _ : state) {
        if (!client.login()) {
            state.SkipWithError("login failed");
            return;
        }
    }
    state.counters["new_connections"] = static_cast<double>(s.service.connectionCount() - before);
}

/// Threads of the library in this process (they are named "tarlo-...").
int libraryThreadCount() {
    int count = 0;
    // Each entry of /proc/self/task is a thread of this process; on systems without /proc the
    // count is 0.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            // Skips the "." and ".." entries.
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            // rfind at position 0 tests for the "tarlo-" prefix.
            count += name.rfind("tarlo-", 0) == 0;
        }
        closedir(tasks);
    }
    return count;
}

/// 1,000 provider calls in flight at once on one session: each completes once.
void BM_ThousandInFlight(benchmark::State& state) {
    auto& s = server(false);
    configure(s);
    auto session = platform::URLSession::make();
    constexpr int kCalls = 1000;
    int maxThreads = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        int completed = 0, failed = 0;
        // A fresh provider per iteration over the same session, so only the session's state
        // carries over.
        auto provider = TarloWalletAPIProvider::make(session);
        // All 1,000 calls are issued before any wait, so they overlap; the completion counts each
        // answer and each failure under the mutex.
        for (int i = 0; i < kCalls; ++i) {
            provider->requestPrepare(kClientId, App2AppAuthType::sign,
                                     [&](Result<PrepareReponse> r) {
                                         std::lock_guard lock(mutex);
                                         ++completed;
                                         failed += !r.ok();
                                         done.notify_one();
                                     });
        }
        // Sampled while the calls are still in flight; the counter reports the highest count seen
        // over all iterations.
        maxThreads = std::max(maxThreads, libraryThreadCount());
        std::unique_lock lock(mutex);
        // Gives up after 60 seconds; a timeout or any failed answer skips the benchmark.
        if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return completed == kCalls; }) ||
            failed > 0) {
            state.SkipWithError("calls did not all complete");
            return;
        }
    }
    state.counters["library_threads"] = maxThreads;
}

// Real time, since the work happens on library and server threads while the benchmark thread only
// waits.
BENCHMARK_CAPTURE(BM_Library, http, false, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Library, http_chained, false, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Floor, http, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Library, https, true, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Library, https_chained, true, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Floor, https, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Fixed at three iterations, each a full burst of 1,000 calls.
BENCHMARK(BM_ThousandInFlight)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
