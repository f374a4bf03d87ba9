// The prepare answer's reader: any bytes as the body of the prepare endpoint's answer. The
// record has no writer of its own; the target writes its two keys with the library's writer.
#include "fuzz_support.h"
#include "tarlo/records/prepare_reponse.h"

namespace {

struct PrepareReponseForm {
    const tarlo::PrepareReponse& record;
    void encode(tarlo::JSONWriter& writer) const {
        writer.beginObject();
        writer.field("request_id", record.requestId());
        writer.field("expires_in", record.expiresIn());
        writer.endObject();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    auto input = fuzz::asText(data, size);
    auto written =
        fuzz::checkReadWriteRead(input, PrepareReponse::decode, [](const PrepareReponse& record) {
            return JSON::encoder().encode(PrepareReponseForm{record});
        });
    if (written) {
        fuzz::checkKeptValues(input, *written);
    }
    return 0;
}
