// The platform's transport (libcurl on Linux, WinHTTP on Windows) against hostile answers on
// 127.0.0.1: bodies larger than the session
// takes (announced or not, endless), compressed codings nobody asked for. Each ends with one
// clear transport error, and neither the bytes read nor the process's memory follow the peer.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <zlib.h>
#endif

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/raw_response_server.h"
#include "support/session_exchange.h"
#include "tarlo/platform/url_session.h"

namespace tarlo::platform {
namespace {

using namespace std::chrono_literals;
using test::RawResponseServer;

constexpr std::size_t kMiB = 1024 * 1024;

using Answer = test::SessionAnswer;
using test::exchange;

URLRequest requestTo(const RawResponseServer& server) {
    return URLRequest(*URL::make(server.baseURL() + "/answer"));
}

#ifdef _WIN32
/// A body labelled gzip, of some 200 KB (no zlib here to make a real one; the sessions decode
/// nothing, so what the bytes would decode to does not matter).
std::string gzipOfZeros(std::size_t size) {
    std::string body("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    body.append(size / 1024, '\x01');
    return body;
}
#else
/// gzip of `size` zero bytes: a few hundred bytes a megabyte.
std::string gzipOfZeros(std::size_t size) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::vector<unsigned char> zeros(kMiB, 0);
    std::vector<unsigned char> out(64 * 1024);
    std::string compressed;
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t take = std::min(left, zeros.size());
        left -= take;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = zeros.data();
        stream.avail_in = static_cast<uInt>(take);
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            compressed.append(reinterpret_cast<char*>(out.data()), out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return compressed;
}
#endif

/// `body` in the chunked transfer coding, in chunks of at most 16 KiB.
std::string chunked(const std::string& body) {
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024) {
        const std::size_t length = std::min<std::size_t>(16 * 1024, body.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", length);
        out += size + body.substr(at, length) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

/// The process's peak resident memory since the object was made, where the kernel lets a
/// process reset its peak (writing 5 to /proc/self/clear_refs); no value elsewhere (Windows:
/// there the bytes the server got rid of bound what the session took).
class PeakMemory {
public:
    PeakMemory() {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5" << std::flush;
        resetWorked_ = clear.good();
        baseline_ = field("VmRSS:");
    }
    /// How far the peak rose above the resident memory at the start, in bytes.
    std::optional<std::size_t> growth() const {
        if (!resetWorked_ || !baseline_) {
            return std::nullopt;
        }
        const auto peak = field("VmHWM:");
        return peak && *peak > *baseline_ ? *peak - *baseline_ : 0;
    }

private:
    static std::optional<std::size_t> field(const std::string& name) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(name, 0) == 0) {
                return std::stoull(line.substr(name.size())) * 1024;  // kB
            }
        }
        return std::nullopt;
    }
    bool resetWorked_ = false;
    std::optional<std::size_t> baseline_;
};

TEST(URLSessionAnswerSize, TheDefaultLimitTakesFourMebibytesAndNotOneByteMore) {
    EXPECT_EQ(URLSessionConfiguration{}.maximumAnswerSize, 4 * kMiB);
    const auto session = URLSession::make();
    for (const std::size_t size : {4 * kMiB, 4 * kMiB + 1}) {
        SCOPED_TRACE(size);
        const std::string body(size, 'x');
        RawResponseServer server("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
        const Answer answer = exchange(*session, requestTo(server));
        if (size == 4 * kMiB) {
            ASSERT_FALSE(answer.error) << answer.error->description;
            EXPECT_EQ(answer.data->size(), size);
        } else {
            ASSERT_TRUE(answer.error);
            EXPECT_EQ(answer.error->code, 63);
            EXPECT_FALSE(answer.data);
            EXPECT_FALSE(answer.response);
        }
    }
}

TEST(URLSessionAnswerSize, EveryShapeOfTooLargeAnAnswerEndsAtTheLimit) {
    constexpr std::size_t kLimit = 64 * 1024;
    constexpr std::size_t kEndless = 256 * kMiB;  // what the server gives up after
    const std::string piece(16 * 1024, 'x');
    const std::string chunk = "4000\r\n" + piece + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string piece;
        std::size_t pieceLimit;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {"exactly the limit, announced",
         "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + std::string(kLimit, 'x'), "", 0,
         true},
        {"exactly the limit, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(std::string(kLimit, 'x')),
         "", 0, true},
        {"one byte more, announced",
         "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + std::string(kLimit + 1, 'x'), "", 0,
         false},
        {"one byte more, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(std::string(kLimit + 1, 'x')),
         "", 0, false},
        {"endless, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
         kEndless, false},
        {"endless, until the connection closes", "HTTP/1.1 200 OK\r\n\r\n", piece, kEndless, false},
        {"a terabyte announced", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n", piece,
         kEndless, false},
        {"an error status with an endless body",
         "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
         kEndless, false},
    };
    URLSessionConfiguration configuration;
    configuration.maximumAnswerSize = kLimit;
    const auto session = URLSession::make(configuration);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawResponseServer server(c.head, c.piece, c.pieceLimit);
        const PeakMemory memory;
        const Answer answer = exchange(*session, requestTo(server));
        if (c.delivered) {
            ASSERT_FALSE(answer.error) << answer.error->description;
            EXPECT_EQ(answer.data, Data(kLimit, static_cast<std::uint8_t>('x')));
            continue;
        }
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code, 63);
        EXPECT_NE(answer.error->description.find("larger than the session's limit of 65536 bytes"),
                  std::string::npos)
            << answer.error->description;
        EXPECT_FALSE(answer.data);
        EXPECT_FALSE(answer.response);
        // The transfer stopped: what the server got rid of is what the sockets' buffers hold.
        EXPECT_LT(server.pieceBytesSent(), 32 * kMiB);
        if (auto growth = memory.growth()) {
            EXPECT_LT(*growth, 32 * kMiB);
        }
    }
}

TEST(URLSessionCodings, CompressedAnswersThatWereNotAskedForAreRefusedUndecoded) {
    // 200 MiB of zeros in some 200 KB: decoded, far above any limit.
    const std::string bomb = gzipOfZeros(200 * kMiB);
    ASSERT_LT(bomb.size(), 512 * 1024U);
    struct Case {
        const char* name;
        std::string head;  // the body follows
        std::string body;
        std::optional<std::string> acceptEncoding;  // on the request
        std::optional<std::string> refusedField;    // in the error's description
    };
    const std::vector<Case> cases = {
        {"gzip transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         chunked(bomb), std::nullopt, "transfer-encoding \"gzip\""},
        {"gzip transfer coding, upper case, asked for content codings",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: GZIP\r\nConnection: close\r\n\r\n", bomb, "gzip",
         "transfer-encoding \"gzip\""},
        {"deflate transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate,chunked\r\n\r\n",
         chunked(bomb), std::nullopt, "transfer-encoding \"deflate\""},
        {"gzip content coding",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(bomb.size()) + "\r\n\r\n",
         bomb, std::nullopt, "content-encoding \"gzip\""},
        {"identity, then br content codings",
         "HTTP/1.1 200 OK\r\nContent-Encoding: identity, br\r\nContent-Length: 2\r\n\r\n", "{}",
         std::nullopt, "content-encoding \"br\""},
        {"identity codings", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\n\r\n", "{}",
         std::nullopt, std::nullopt},
        // A request that asks for a content coding gets the body as sent, still undecoded.
        {"gzip content coding asked for",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(bomb.size()) + "\r\n\r\n",
         bomb, "gzip", std::nullopt},
    };
    const auto session = URLSession::make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawResponseServer server(c.head + c.body);
        URLRequest request = requestTo(server);
        request.setValue(c.acceptEncoding, "Accept-Encoding");
        const PeakMemory memory;
        const Answer answer = exchange(*session, request);
        if (auto growth = memory.growth()) {
            EXPECT_LT(*growth, 32 * kMiB);
        }
        if (!c.refusedField) {
            ASSERT_FALSE(answer.error) << answer.error->description;
            EXPECT_EQ(answer.data, Data(c.body.begin(), c.body.end()));
            continue;
        }
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code, 61);
        EXPECT_NE(answer.error->description.find(*c.refusedField), std::string::npos)
            << answer.error->description;
        EXPECT_FALSE(answer.data);
        EXPECT_FALSE(answer.response);
    }
}

}  // namespace
}  // namespace tarlo::platform
