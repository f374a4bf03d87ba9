// The sign item reader: any bytes as a sign item's JSON form. An item the reader accepts must
// also make a sign form, and that form must survive writing and reading.
#include "fuzz_support.h"
#include "tarlo/sign/hash_data.h"
#include "tarlo/sign/hash_form_v1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    auto input = fuzz::asText(data, size);
    auto written = fuzz::checkReadWriteRead(input, HashData::decode, fuzz::writeRecord);
    if (!written) {
        return 0;
    }
    auto json = parseJSON(input);
    auto item = HashData::decode(*json);
    fuzz::check(item != nullptr, "the item reads");
    fuzz::check(hashTypeFromRawValue(item->rawType()).has_value(),
                "an item read has one of the three kinds", input);
    fuzz::check(item->hashData() == (*json)["hash"].get<std::string>(),
                "the string to sign is kept", input);
    fuzz::check(!item->messages().has_value(), "an item read has no messages", input);
    if (auto memo = item->memo()) {
        auto memoJSON = (*json)["memo"];
        fuzz::check(memo->text() == memoJSON["text"] && memo->theme() == memoJSON["theme"],
                    "the memo read is the input's memo", input);
    }

    auto form = HashFormV1::make("0xA", {item});
    fuzz::check(form.ok(), "an item read from JSON makes a sign form", input);
    fuzz::checkReadWriteRead(*JSON::encoder().encode(form.value()), HashFormV1::decode,
                             fuzz::writeRecord);
    return 0;
}
