// The sign form reader: any bytes as the payload of a sign token.
#include "fuzz_support.h"
#include "tarlo/sign/hash_form_v1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    auto input = fuzz::asText(data, size);
    // Only input that checkReadWriteRead reads goes on; any other input ends the run here.
    auto written = fuzz::checkReadWriteRead(input, HashFormV1::decode, fuzz::writeRecord);
    if (!written) {
        return 0;
    }
    // The decoded form is compared with the raw JSON: its address must equal the "address" text,
    // and its hashData and type lists must keep their input sizes.
    auto json = parseJSON(input);
    auto form = HashFormV1::decode(*json);
    fuzz::check(form.has_value(), "the form reads");
    fuzz::check(form->address() == (*json)["address"].get<std::string>(), "the address is kept",
                input);
    fuzz::check(form->hashData().size() == (*json)["hashData"].size() &&
                    form->type().size() == (*json)["type"].size(),
                "every entry and kind is read", input);
    return 0;
}
