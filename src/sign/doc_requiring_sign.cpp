/*
 * Pairs an address with a list of shared HashData items to be signed, and converts them to and
 * from JSON under the keys address and hashData. The constructor takes a Token argument that make
 * supplies when it builds the object with make_shared, so documents come out as shared pointers.
 */
#include "tarlo/sign/doc_requiring_sign.h"

#include "core/json_read.h"
#include "tarlo/core/json_value.h"

namespace tarlo {

DocRequiringSign::DocRequiringSign(Token, std::string address,
                                   std::vector<std::shared_ptr<HashData>> hashData)
    : address_(std::move(address)), hashData_(std::move(hashData)) {}

std::shared_ptr<DocRequiringSign> DocRequiringSign::make(
    std::string address, std::vector<std::shared_ptr<HashData>> hashData) {
    return std::make_shared<DocRequiringSign>(Token{}, std::move(address), std::move(hashData));
}

// Decoding is all or nothing: a missing address, a hashData that is not an array, or any element
// HashData::decode rejects makes the result null. An empty array gives a document with no items.
std::shared_ptr<DocRequiringSign> DocRequiringSign::decode(const nlohmann::json& json) {
    const auto* address = detail::stringMember(json, "address");
    const auto* list = detail::member(json, "hashData");
    if (address == nullptr || list == nullptr || !list->is_array()) {
        return nullptr;
    }
    std::vector<std::shared_ptr<HashData>> items;
    items.reserve(list->size());
    for (const auto& element : *list) {
        auto item = HashData::decode(element);
        if (!item) {
            return nullptr;
        }
        items.push_back(std::move(item));
    }
    return make(*address, std::move(items));
}

void DocRequiringSign::encode(JSONWriter& writer) const {
    writer.beginObject();
    writer.field("address", address_);
    writer.key("hashData");
    writer.beginArray();
    // Null entries are written as JSON null so positions are kept; decode never stores one, so
    // they come only through make.
    for (const auto& item : hashData_) {
        if (item) {
            item->encode(writer);
        } else {
            writer.null();
        }
    }
    writer.endArray();
    writer.endObject();
}

template class JSONRepresentable<DocRequiringSign>;

}  // namespace tarlo
