// The sign document reader: any bytes as an address with its sign items.
#include "fuzz_support.h"
#include "tarlo/sign/doc_requiring_sign.h"
#include "tarlo/sign/hash_form_v1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    auto input = fuzz::asText(data, size);
    // checkReadWriteRead gives back the written form only for input it reads; input it rejects
    // ends the run here, so everything below works on a readable document.
    auto written = fuzz::checkReadWriteRead(input, DocRequiringSign::decode, fuzz::writeRecord);
    if (!written) {
        return 0;
    }
    // The input is parsed again as plain JSON so that the decoded fields can be compared with the
    // raw "address" and "hashData" members.
    auto json = parseJSON(input);
    auto document = DocRequiringSign::decode(*json);
    fuzz::check(document != nullptr, "the document reads");
    fuzz::check(document->address() == (*json)["address"].get<std::string>(), "the address is kept",
                input);
    fuzz::check(document->hashData().size() == (*json)["hashData"].size(), "every item is read",
                input);

    // A decoded address and item list must make a sign form whose type list has one entry per
    // item.
    auto form = HashFormV1::make(document->address(), document->hashData());
    fuzz::check(form.ok(), "a document read from JSON makes a sign form", input);
    fuzz::check(form.value().type().size() == document->hashData().size(),
                "one form entry per item", input);
    fuzz::checkReadWriteRead(*JSON::encoder().encode(form.value()), HashFormV1::decode,
                             fuzz::writeRecord);
    return 0;
}
