// The token reader: any bytes as the body of the token endpoint's answer.
#include "fuzz_support.h"
#include "tarlo/records/tarlo_auth_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    auto input = fuzz::asText(data, size);
    // Only input that decodes and writes back yields written text; anything else ends the run with
    // no further check.
    auto written = fuzz::checkReadWriteRead(input, TarloAuthToken::decode, fuzz::writeRecord);
    if (written) {
        fuzz::checkKeptValues(input, *written);
        auto first = decodeJSON<TarloAuthToken>(input);
        auto second = decodeJSON<TarloAuthToken>(*written);
        fuzz::check(first && second && *first == *second, "the token read back is equal");
        // The lifetime is compared on its own as well, with the written text attached to any
        // failure report.
        fuzz::check(first->expiresIn() == second->expiresIn(), "the lifetime survives writing",
                    *written);
    }
    // libFuzzer expects zero for every input.
    return 0;
}
