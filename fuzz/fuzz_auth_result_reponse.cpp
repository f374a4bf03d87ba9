// The result answer's reader and its nested read of "result". The input is read as the whole
// body, and also put as the text of "result" in an otherwise valid answer so that the nested
// read sees any bytes too.
#include <algorithm>

#include "fuzz_support.h"
#include "tarlo/records/auth_result_reponse.h"

namespace {

using tarlo::AuthResultReponse;

void checkResultObject(const AuthResultReponse& record, std::string_view body) {
    using tarlo::fuzz::check;
    const auto& object = record.resultObject();
    std::optional<nlohmann::json> expected;
    if (record.result()) {
        auto parsed = tarlo::parseJSON(*record.result());
        bool strings = parsed && parsed->is_array() &&
                       std::all_of(parsed->begin(), parsed->end(),
                                   [](const auto& e) { return e.is_string(); });
        if (parsed && (parsed->is_object() || strings)) {
            expected = std::move(*parsed);
        }
    }
    check(object == expected, "the result object is the result text's object or list of texts",
          body);
    auto texts = record.resultObjectStrings();
    check(texts.has_value() == (object && object->is_array()),
          "the result texts exist exactly for a list result", body);
    if (texts) {
        check(texts->size() == object->size(), "every element of the list is a text", body);
        for (std::size_t i = 0; i < texts->size(); ++i) {
            check((*object)[i] == (*texts)[i], "the result texts are the list's elements", body);
        }
    }
}

void checkBody(std::string_view body) {
    using namespace tarlo;
    auto written = fuzz::checkReadWriteRead(body, AuthResultReponse::decode, fuzz::writeRecord);
    if (!written) {
        return;
    }
    fuzz::checkKeptValues(body, *written);
    auto first = decodeJSON<AuthResultReponse>(body);
    auto second = decodeJSON<AuthResultReponse>(*written);
    fuzz::check(first && second, "the answer reads");
    checkResultObject(*first, body);
    fuzz::check(
        first->result() == second->result() && first->resultObject() == second->resultObject() &&
            first->status() == second->status() && first->requestId() == second->requestId(),
        "the answer read back has the same fields", *written);
    // A host's own result object is never written.
    first->setResultObject(nlohmann::json{{"host", "value"}});
    fuzz::check(JSON::encoder().encode(*first) == written, "the result object is not written",
                *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarlo;
    auto input = fuzz::asText(data, size);
    checkBody(input);

    std::string wrapped;
    JSONWriter writer(wrapped);
    writer.beginObject();
    writer.field("request_id", "R");
    writer.field("status", "confirm");
    writer.field("result", input);
    writer.endObject();
    // The writer refuses text that is not UTF-8 (it fails and writes U+FFFD in its place), so
    // only UTF-8 input makes the answer under test.
    fuzz::check(writer.ok() == fuzz::isUTF8(input), "the writer takes exactly UTF-8 text", wrapped);
    if (!writer.ok()) {
        return 0;
    }
    auto record = decodeJSON<AuthResultReponse>(wrapped);
    // A text with a NUL character fails the answer, as no C string could carry it.
    fuzz::check(record.has_value() == (input.find('\0') == std::string_view::npos),
                "a valid answer with any result text without NUL reads", wrapped);
    if (record) {
        fuzz::check(record->result() == input, "the result text is kept as it is", wrapped);
        checkBody(wrapped);
    }
    return 0;
}
