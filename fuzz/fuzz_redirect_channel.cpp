// What the redirect channel reads from its peers: the address line a forwarding process sends,
// cut into the pieces the socket delivers, and the answer line a listener sends back.
// Input: the line limit (two bytes), then the sizes of the pieces, then the bytes.
// Properties:
//  - the line read piece by piece is the line read by a plain search for the first "\n" (without
//    a "\r" before it), whatever the cut, and a line longer than the limit is refused;
//  - an answer is one of three exact words, and each reads back as itself;
//  - an address line the listener would hand on parses as an address and has no line break.
#include <algorithm>
#include <vector>

#include "desktop/channel_wire.h"
#include "fuzz_support.h"
#include "tarlo/platform/url.h"

namespace {

using namespace tarlo::desktop::detail;
using tarlo::fuzz::check;

struct Expected {
    bool tooLong;
    std::string line;
};

/// The line of the whole stream, found apart from the collector.
Expected expectedLine(std::string_view bytes, std::size_t limit) {
    auto end = bytes.find('\n');
    std::string line(bytes.substr(0, end));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.size() > limit) {
        return {true, {}};
    }
    return {false, line};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarlo::fuzz::ByteReader input(tarlo::fuzz::asText(data, size));
    std::size_t limit = input.byte() | (static_cast<std::size_t>(input.byte() & 0x3F) << 8);
    std::vector<std::size_t> cuts;
    for (unsigned count = input.choice(8); count > 0; --count) {
        cuts.push_back(1 + input.byte());
    }
    auto bytes = input.rest();

    LineCollector collector(limit);
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
        std::size_t piece = cuts.empty() ? bytes.size() : cuts[i % cuts.size()];
        collector.feed(bytes.substr(at, piece));
        at += piece;
    }
    auto state = collector.finish();
    auto expected = expectedLine(bytes, limit);
    check(state != LineCollector::State::collecting, "a finished stream has an outcome");
    check((state == LineCollector::State::tooLong) == expected.tooLong,
          "a line is refused exactly when it is longer than the limit", bytes);
    if (state == LineCollector::State::complete) {
        check(collector.line() == expected.line, "the line is the bytes before the first line end",
              collector.line() + "\n" + expected.line);
        check(collector.line().size() <= limit, "the line fits the limit");
    }

    auto answer = parseAnswer(bytes);
    check(answer.has_value() == (bytes == "accepted" || bytes == "ignored" || bytes == "busy"),
          "only the three words are answers", bytes);
    if (answer) {
        check(answerLine(*answer) == std::string(bytes) + "\n", "an answer reads back as itself");
    }

    if (state == LineCollector::State::complete && isSendableAddress(collector.line())) {
        auto url = tarlo::platform::URL::make(collector.line());
        if (url) {
            check(url->absoluteString().find('\n') == std::string::npos,
                  "an address handed on has no line break", url->absoluteString());
        }
    }
    return 0;
}
