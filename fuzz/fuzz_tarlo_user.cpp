// The account reader: any bytes as the body of the account endpoint's answer.
#include "fuzz_support.h"
#include "tarlo/records/tarlo_user.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    auto input = fuzz::asText(data, size);
    auto written = fuzz::checkReadWriteRead(input, TarloUser::decode, fuzz::writeRecord);
    if (written) {
        fuzz::checkKeptValues(input, *written);
        auto user = decodeJSON<TarloUser>(input);
        fuzz::check(user && !user->accessTokenInfo(), "a user read from JSON carries no token");
        // The generic map is the written object.
        fuzz::check(user->dictionary() == *parseJSON(*written), "the map is the written object");
    }
    return 0;
}
