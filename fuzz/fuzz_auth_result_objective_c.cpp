// The compact result's reader: {"requestId": text, "result": [texts]} from any bytes.
#include "fuzz_support.h"
#include "tarlo/records/auth_result_reponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    auto input = fuzz::asText(data, size);
    auto written = fuzz::checkReadWriteRead(input, AuthResultObjectiveC::decode, fuzz::writeRecord);
    if (written) {
        fuzz::checkKeptValues(input, *written);
    }
    return 0;
}
