// Inputs with which the fuzz targets broke a property of the REST layer, kept as tests.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "api/trace.h"

namespace tarlo {
namespace {

/// Whether the text is UTF-8, as the C library's converter judges it.
bool isUTF8(const std::string& text) {
    iconv_t converter = iconv_open("UTF-8", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "no UTF-8 converter";
        return false;
    }
    std::string in = text;
    std::string out(text.size() * 4 + 4, '\0');
    char* inPointer = in.data();
    char* outPointer = out.data();
    std::size_t inLeft = in.size();
    std::size_t outLeft = out.size();
    const bool converted = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft) !=
                           static_cast<std::size_t>(-1);
    iconv_close(converter);
    return converted && inLeft == 0;
}

// The trace printed header fields, the method, the decoded path and the transport's description
// as they were, so bytes that are not UTF-8 reached the output (found by fuzz_trace with a header
// field "X-\xff: v\xc3").
TEST(FuzzRegressions, EveryTraceLineIsUTF8) {
    platform::URLRequest request(*platform::URL::make("http://127.0.0.1/%ff%c3/x"));
    request.httpMethod = "G\xffT";
    request.allHTTPHeaderFields = {{"X-\xff", "v\xc3"}, {"aUtHoRiZaTiOn", "Basic abc"}};
    request.httpBody = dataFromString("{\"code\":\"\xc3\x28\"}");
    auto answer = std::make_shared<platform::HTTPURLResponse>(request.url, 200);

    std::vector<std::string> lines = trace::requestLines(request);
    auto answerLines = trace::responseLines(answer, dataFromString("\xed\xa0\x80"),
                                            platform::TransportError{7, "refused \xe0\x80"});
    lines.insert(lines.end(), answerLines.begin(), answerLines.end());
    for (const auto& line : lines) {
        EXPECT_TRUE(isUTF8(line)) << line;
        EXPECT_EQ(line.find("abc"), std::string::npos) << line;
    }
    EXPECT_EQ(lines[2], "Path: /\xEF\xBF\xBD\xEF\xBF\xBD/x");
    EXPECT_EQ(lines[3], "X-\xEF\xBF\xBD: v\xEF\xBF\xBD");
    EXPECT_EQ(lines[4], "aUtHoRiZaTiOn: <redacted>");
}

}  // namespace
}  // namespace tarlo
